#pragma once

// A resolved cluster connection: where the API server is, how to trust it and how to
// authenticate. Secrets stay inside; String() is the display form with every secret redacted.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace trelvix::kube::client {

// A credential plugin from a kubeconfig user's "exec" stanza.
struct ExecConfig {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string api_version;  // client.authentication.k8s.io/v1 or /v1beta1
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;
  // Directory of the kubeconfig that named the plugin; a relative command with a "/" is
  // resolved against it.
  std::string base_dir;
};

struct RESTConfig {
  // Server URL without a trailing "/", e.g. "https://10.0.0.1:6443" (may carry a path prefix).
  std::string host;

  // TLS. A *_data value holds PEM bytes and wins over the matching *_file.
  std::string ca_file;
  std::string ca_data;
  std::string cert_file;
  std::string cert_data;
  std::string key_file;
  std::string key_data;
  bool insecure = false;
  std::string tls_server_name;

  // Authentication. A readable bearer_token_file wins over bearer_token and is re-read at most
  // once a minute.
  std::string bearer_token;
  std::string bearer_token_file;
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;

  std::string proxy_url;
  // The kubeconfig's disable-compression: whole answers are then never asked for gzip. Even
  // when false, a server on a loopback host is asked for plain answers, since there
  // compressing costs far more time than the bytes it saves.
  bool disable_compression = false;

  // The namespace of the selected context ("" when none is set).
  std::string default_namespace;
  // Sent as User-Agent; empty means "trelvix/<version>".
  std::string user_agent;
  // Whole-request limit of a non-watch request; zero means the client's default.
  std::chrono::milliseconds timeout{0};

  // Where the connection came from ("kubeconfig /path, context x" or "in-cluster").
  std::string source;

  // A one-line description safe for logs and errors: secrets are shown as "[redacted]".
  std::string String() const;
};

// "trelvix/<version>".
std::string DefaultUserAgent();

}  // namespace trelvix::kube::client
