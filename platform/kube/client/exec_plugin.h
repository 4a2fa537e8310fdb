#pragma once

// Credential plugins (ExecCredential, client.authentication.k8s.io v1 and v1beta1). The
// plugin runs with execve and an argument vector, never through a shell. Its credential is
// cached until it expires or the server answers 401.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/kube/client/clock.h"
#include "platform/kube/client/rest_config.h"

namespace trelvix::kube::client {

struct ExecCredential {
  std::string token;
  std::string client_certificate_data;
  std::string client_key_data;
  std::optional<std::chrono::system_clock::time_point> expiration;
};

// What the plugin is told about the cluster when provideClusterInfo is set.
struct ExecClusterInfo {
  std::string server;
  std::string tls_server_name;
  bool insecure = false;
  std::string ca_data;
  std::string proxy_url;
};

// Parses the plugin's standard output. `api_version` is the version the plugin was asked for.
Result<ExecCredential> ParseExecCredential(std::string_view output, std::string_view api_version);

class ExecAuthenticator {
 public:
  ExecAuthenticator(ExecConfig config, ExecClusterInfo cluster, Clock now = SystemNow,
                    std::chrono::seconds run_timeout = std::chrono::seconds(60));

  // The cached credential, running the plugin when there is none or it has expired.
  Result<ExecCredential> Get();

  // Drops the cached credential when it is still `seen` (a 401 answered a request made with it).
  void Invalidate(const std::string& seen_token);

 private:
  Result<ExecCredential> Run();

  ExecConfig config_;
  ExecClusterInfo cluster_;
  Clock now_;
  std::chrono::seconds run_timeout_;
  std::mutex mu_;
  std::optional<ExecCredential> cached_;
};

}  // namespace trelvix::kube::client
