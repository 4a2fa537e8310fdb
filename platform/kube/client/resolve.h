#pragma once

// Start-up resolution of the cluster connection: KUBECONFIG, else the in-cluster service
// account, else $HOME/.kube/config.

#include <functional>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/kube/client/rest_config.h"

namespace trelvix::kube::client {

using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> ProcessGetenv(const std::string& name);

inline constexpr char kServiceAccountDir[] = "/var/run/secrets/kubernetes.io/serviceaccount";

struct ResolveOptions {
  Getenv getenv = ProcessGetenv;
  std::string service_account_dir = kServiceAccountDir;
  // Context to use instead of the current context (kubeconfig sources only).
  std::string context;
};

// From KUBERNETES_SERVICE_HOST/KUBERNETES_SERVICE_PORT and the service account directory
// (token, ca.crt, namespace).
Result<RESTConfig> InClusterConfig(const ResolveOptions& options = {});

// The whole chain. The error names every source that was tried.
Result<RESTConfig> ResolveConfig(const ResolveOptions& options = {});

}  // namespace trelvix::kube::client
