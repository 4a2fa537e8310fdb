/*
 * Works out how to reach the cluster by trying sources in turn. A non-empty KUBECONFIG settles the
 * matter; otherwise the service account environment is tried, and any failure there leads on to
 * the config file under HOME. Variables are read through the injected getter, and the text of the
 * in-cluster failure is kept so that a later "no cluster connection" error can explain it.
 */
#include "platform/kube/client/resolve.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/kube/client/kubeconfig.h"
#include "platform/kube/client/token_file.h"

namespace trelvix::kube::client {

std::optional<std::string> ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied because a later change to the environment may invalidate the pointer.
  return std::string(v);
}

namespace {

std::string Env(const ResolveOptions& o, const std::string& name) {
  // Unset and empty variables look alike to callers, and a missing getter makes every variable
  // empty.
  return o.getenv ? o.getenv(name).value_or("") : "";
}

Result<RESTConfig> FromFiles(const std::vector<std::string>& files, const std::string& context) {
  auto merged = LoadKubeconfigFiles(files);
  if (!merged) return std::unexpected(merged.error());
  return ConfigForContext(*merged, context);
}

}  // namespace

Result<RESTConfig> InClusterConfig(const ResolveOptions& options) {
  std::string host = Env(options, "KUBERNETES_SERVICE_HOST");
  std::string port = Env(options, "KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Fail(
        "not running in a cluster: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
        "set");
  }
  if (port.find_first_not_of("0123456789") != std::string::npos) {
    return Failf("in-cluster: KUBERNETES_SERVICE_PORT is not a port number: {}", port);
  }
  // These characters would end the host part of the URL built below or split off user info.
  if (host.find_first_of("/@?# \t") != std::string::npos) {
    return Failf("in-cluster: KUBERNETES_SERVICE_HOST is not a host: {}", host);
  }
  std::filesystem::path dir(options.service_account_dir);
  RESTConfig out;
  bool ipv6 = host.find(':') != std::string::npos && !host.starts_with("[");
  out.host = fmt::format("https://{}:{}", ipv6 ? "[" + host + "]" : host, port);
  out.bearer_token_file = (dir / "token").string();
  // The token must be readable now; later rotations are picked up by the re-read.
  if (auto token = ReadTokenFile(out.bearer_token_file); !token) {
    return std::unexpected(Error::Context("in-cluster", token.error()));
  }
  std::string ca = (dir / "ca.crt").string();
  // The error_code overload reports a failed lookup as false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(ca, ec)) {
    return Failf("in-cluster: CA file {} is missing", ca);
  }
  out.ca_file = ca;
  std::ifstream ns((dir / "namespace").string());
  // The namespace file is optional; trailing whitespace is cut, so "prod\n" becomes "prod".
  if (ns) {
    std::ostringstream text;
    text << ns.rdbuf();
    out.default_namespace = text.str();
    while (!out.default_namespace.empty() &&
           std::isspace(static_cast<unsigned char>(out.default_namespace.back()))) {
      out.default_namespace.pop_back();
    }
  }
  out.source = "in-cluster";
  return out;
}

Result<RESTConfig> ResolveConfig(const ResolveOptions& options) {
  std::string kubeconfig = Env(options, "KUBECONFIG");
  // There is no fallback from here: a broken KUBECONFIG is reported, not hidden by another source.
  if (!kubeconfig.empty()) return FromFiles(SplitKubeconfigPath(kubeconfig), options.context);

  auto in_cluster = InClusterConfig(options);
  if (in_cluster) return in_cluster;

  std::string home = Env(options, "HOME");
  if (home.empty()) {
    return Failf("no cluster connection: KUBECONFIG is empty, {}, and HOME is not set",
                 in_cluster.error().What());
  }
  std::string path = (std::filesystem::path(home) / ".kube" / "config").string();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return Failf("no cluster connection: KUBECONFIG is empty, {}, and {} does not exist",
                 in_cluster.error().What(), path);
  }
  return FromFiles({path}, options.context);
}

}  // namespace trelvix::kube::client
