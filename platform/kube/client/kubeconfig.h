#pragma once

// The kubeconfig file format: reading one file, merging several (the first file to define a
// name wins) and turning a context into a RESTConfig.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/kube/client/rest_config.h"

namespace trelvix::kube::client {

struct KubeCluster {
  std::string server;
  std::string certificate_authority;       // path, resolved against the file's directory
  std::string certificate_authority_data;  // decoded PEM
  bool insecure_skip_tls_verify = false;
  std::string tls_server_name;
  std::string proxy_url;
  bool disable_compression = false;
  std::string origin;  // the file that defined it
};

struct KubeUser {
  std::string client_certificate;
  std::string client_certificate_data;
  std::string client_key;
  std::string client_key_data;
  std::string token;
  std::string token_file;
  std::string username;
  std::string password;
  std::optional<ExecConfig> exec;
  bool has_auth_provider = false;
  // The first impersonation field set ("as", "as-uid", "as-groups", "as-user-extra"), or "".
  std::string impersonation;
  std::string origin;
};

struct KubeContext {
  std::string cluster;
  std::string user;
  std::string ns;
  std::string origin;
};

struct Kubeconfig {
  std::map<std::string, KubeCluster> clusters;
  std::map<std::string, KubeUser> users;
  std::map<std::string, KubeContext> contexts;
  std::string current_context;
  std::string current_context_origin;
  std::vector<std::string> files;  // the files read, in order
};

// Reads one kubeconfig file. Errors name the file and, for a bad value, the field
// ("kubeconfig /p: users[name=u].user.client-key-data: not valid base64").
Result<Kubeconfig> LoadKubeconfigFile(const std::string& path);

// Parses kubeconfig text; `path` names it in errors and anchors relative paths.
Result<Kubeconfig> ParseKubeconfig(std::string_view text, const std::string& path);

// Adds `next` below `base`: names that `base` already has are kept, current-context is kept
// when already set.
void MergeKubeconfig(Kubeconfig& base, const Kubeconfig& next);

// Reads and merges the files in order. Missing files are skipped; an error when none exists.
Result<Kubeconfig> LoadKubeconfigFiles(const std::vector<std::string>& paths);

// Builds the connection of `context` (empty: the current context).
Result<RESTConfig> ConfigForContext(const Kubeconfig& config, std::string_view context = {});

// Splits a KUBECONFIG value at ":" dropping empty entries.
std::vector<std::string> SplitKubeconfigPath(std::string_view value);

}  // namespace trelvix::kube::client
