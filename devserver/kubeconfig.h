#pragma once

// The kubeconfig that points kubectl and the controller at the server.

#include <string>

#include "platform/base/error.h"

namespace trelvix::devserver {

struct KubeconfigSpec {
  std::string server;                // "https://127.0.0.1:8443"
  std::string ca_pem;                // written as certificate-authority-data when set
  std::string token;                 // the user's bearer token when set
  std::string name = "trelvix-dev";  // of the cluster, the user and the context
};

// One cluster, one user, one context, current-context set.
std::string RenderKubeconfig(const KubeconfigSpec& spec);

// Writes through a temporary file and a rename, readable by the owner only (it may hold
// the token).
Status WritePrivateFile(const std::string& path, const std::string& content);

}  // namespace trelvix::devserver
