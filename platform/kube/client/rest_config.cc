/*
 * Renders a resolved cluster connection as one line of key=value pairs for display, and builds the
 * default User-Agent. String() always starts with the host and then adds the fields that are set,
 * passing the key data, token, password and proxy URL through helpers that put a marker in their
 * place.
 */
#include "platform/kube/client/rest_config.h"

#include <fmt/format.h>

#ifndef TRELVIX_VERSION
// Used only when the build does not define the version.
#define TRELVIX_VERSION "0.0.0"
#endif

namespace trelvix::kube::client {
namespace {

constexpr char kRedacted[] = "[redacted]";

// Shows whether a secret is set without showing it.
std::string Secret(const std::string& value) { return value.empty() ? "" : kRedacted; }

// A proxy URL may carry a user and password before the host.
std::string WithoutUserinfo(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t at = url.find('@', start);
  size_t slash = url.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
  return url.substr(0, start) + kRedacted + url.substr(at);
}

}  // namespace

std::string DefaultUserAgent() { return fmt::format("trelvix/{}", TRELVIX_VERSION); }

std::string RESTConfig::String() const {
  std::string out = fmt::format("host={}", host);
  // Skips empty values, so a missing key in the output means the field is unset.
  auto add = [&out](std::string_view key, const std::string& value) {
    if (!value.empty()) out += fmt::format(" {}={}", key, value);
  };
  add("source", source);
  add("ca-file", ca_file);
  add("ca-data", ca_data.empty() ? "" : fmt::format("({} bytes)", ca_data.size()));
  add("client-certificate", cert_file);
  add("client-certificate-data",
      cert_data.empty() ? "" : fmt::format("({} bytes)", cert_data.size()));
  add("client-key", key_file);
  add("client-key-data", Secret(key_data));
  if (insecure) out += " insecure-skip-tls-verify=true";
  add("tls-server-name", tls_server_name);
  add("token", Secret(bearer_token));
  add("token-file", bearer_token_file);
  add("username", username);
  add("password", Secret(password));
  // Names just the command; the plugin's arguments and environment are left out.
  if (exec) add("exec", exec->command);
  add("proxy-url", WithoutUserinfo(proxy_url));
  if (disable_compression) out += " disable-compression=true";
  add("namespace", default_namespace);
  return out;
}

}  // namespace trelvix::kube::client
