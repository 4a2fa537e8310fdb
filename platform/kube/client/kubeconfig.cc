#include "platform/kube/client/kubeconfig.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/kube/client/base64.h"

namespace trelvix::kube::client {
namespace {

// Thrown inside the parser only; ParseKubeconfig turns it into an error naming the field.
struct FieldError {
  std::string field;
  std::string message;
};

[[noreturn]] void Bad(std::string field, std::string message) {
  throw FieldError{std::move(field), std::move(message)};
}

std::string Child(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

std::string Str(const YAML::Node& node, const char* key, const std::string& at) {
  YAML::Node v = node[key];
  if (!v || v.IsNull()) return "";
  if (!v.IsScalar()) Bad(Child(at, key), "must be a string");
  return v.Scalar();
}

bool Bool(const YAML::Node& node, const char* key, const std::string& at) {
  YAML::Node v = node[key];
  if (!v || v.IsNull()) return false;
  bool out = false;
  if (!v.IsScalar() || !YAML::convert<bool>::decode(v, out))
    Bad(Child(at, key), "must be a boolean");
  return out;
}

// Decoded *-data value. The value itself never appears in the error.
std::string Data(const YAML::Node& node, const char* key, const std::string& at) {
  std::string raw = Str(node, key, at);
  if (raw.empty()) return "";
  auto decoded = Base64Decode(raw);
  if (!decoded) Bad(Child(at, key), "not valid base64");
  return *decoded;
}

std::string ResolvePath(const std::string& value, const std::filesystem::path& dir) {
  if (value.empty()) return value;
  std::filesystem::path p(value);
  if (p.is_absolute() || dir.empty()) return value;
  return (dir / p).lexically_normal().string();
}

YAML::Node Map(const YAML::Node& node, const char* key, const std::string& at, bool required) {
  YAML::Node v = node[key];
  if (!v || v.IsNull()) {
    if (required) Bad(Child(at, key), "missing");
    return YAML::Node(YAML::NodeType::Map);
  }
  if (!v.IsMap()) Bad(Child(at, key), "must be a mapping");
  return v;
}

// Calls fn(name, body, field) for each entry of a named list ("clusters", "users", ...).
template <typename Fn>
void Named(const YAML::Node& root, const char* list, const char* body, Fn fn) {
  YAML::Node seq = root[list];
  if (!seq || seq.IsNull()) return;
  if (!seq.IsSequence()) Bad(list, "must be a list");
  for (size_t i = 0; i < seq.size(); ++i) {
    std::string at = fmt::format("{}[{}]", list, i);
    if (!seq[i].IsMap()) Bad(at, "must be a mapping");
    std::string name = Str(seq[i], "name", at);
    if (name.empty()) Bad(Child(at, "name"), "missing");
    std::string named = fmt::format("{}[name={}]", list, name);
    fn(name, Map(seq[i], body, named, true), Child(named, body));
  }
}

ExecConfig ParseExec(const YAML::Node& node, const std::string& at,
                     const std::filesystem::path& dir) {
  ExecConfig exec;
  exec.command = Str(node, "command", at);
  if (exec.command.empty()) Bad(Child(at, "command"), "missing");
  exec.api_version = Str(node, "apiVersion", at);
  if (exec.api_version != "client.authentication.k8s.io/v1" &&
      exec.api_version != "client.authentication.k8s.io/v1beta1") {
    Bad(Child(at, "apiVersion"),
        exec.api_version.empty()
            ? "missing"
            : fmt::format("unsupported version \"{}\" (want client.authentication.k8s.io/v1 or "
                          "v1beta1)",
                          exec.api_version));
  }
  if (YAML::Node args = node["args"]; args && !args.IsNull()) {
    if (!args.IsSequence()) Bad(Child(at, "args"), "must be a list");
    for (size_t i = 0; i < args.size(); ++i) {
      if (!args[i].IsScalar()) Bad(fmt::format("{}.args[{}]", at, i), "must be a string");
      exec.args.push_back(args[i].Scalar());
    }
  }
  if (YAML::Node env = node["env"]; env && !env.IsNull()) {
    if (!env.IsSequence()) Bad(Child(at, "env"), "must be a list");
    for (size_t i = 0; i < env.size(); ++i) {
      std::string e = fmt::format("{}.env[{}]", at, i);
      if (!env[i].IsMap()) Bad(e, "must be a mapping");
      std::string name = Str(env[i], "name", e);
      if (name.empty()) Bad(Child(e, "name"), "missing");
      exec.env.emplace_back(name, Str(env[i], "value", e));
    }
  }
  exec.install_hint = Str(node, "installHint", at);
  exec.provide_cluster_info = Bool(node, "provideClusterInfo", at);
  exec.interactive_mode = Str(node, "interactiveMode", at);
  exec.base_dir = dir.string();
  return exec;
}

// kubectl sends these as Impersonate-* headers; an empty value impersonates no one, as there.
std::string Impersonation(const YAML::Node& user) {
  for (const char* key : {"as", "as-uid", "as-groups", "as-user-extra"}) {
    YAML::Node v = user[key];
    if (!v || v.IsNull()) continue;
    if (v.IsScalar() ? !v.Scalar().empty() : v.size() > 0) return key;
  }
  return "";
}

void ParseInto(const YAML::Node& root, const std::string& path, Kubeconfig& out) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!root || root.IsNull()) return;
  if (!root.IsMap()) Bad("", "must be a mapping");
  Named(root, "clusters", "cluster",
        [&](const std::string& name, const YAML::Node& n, const std::string& at) {
          KubeCluster c;
          c.server = Str(n, "server", at);
          c.certificate_authority = ResolvePath(Str(n, "certificate-authority", at), dir);
          c.certificate_authority_data = Data(n, "certificate-authority-data", at);
          c.insecure_skip_tls_verify = Bool(n, "insecure-skip-tls-verify", at);
          c.tls_server_name = Str(n, "tls-server-name", at);
          c.proxy_url = Str(n, "proxy-url", at);
          c.disable_compression = Bool(n, "disable-compression", at);
          c.origin = path;
          out.clusters.try_emplace(name, std::move(c));
        });
  Named(root, "users", "user",
        [&](const std::string& name, const YAML::Node& n, const std::string& at) {
          KubeUser u;
          u.client_certificate = ResolvePath(Str(n, "client-certificate", at), dir);
          u.client_certificate_data = Data(n, "client-certificate-data", at);
          u.client_key = ResolvePath(Str(n, "client-key", at), dir);
          u.client_key_data = Data(n, "client-key-data", at);
          u.token = Str(n, "token", at);
          u.token_file = ResolvePath(Str(n, "tokenFile", at), dir);
          u.username = Str(n, "username", at);
          u.password = Str(n, "password", at);
          if (YAML::Node e = n["exec"]; e && !e.IsNull()) {
            u.exec = ParseExec(Map(n, "exec", at, true), Child(at, "exec"), dir);
          }
          if (YAML::Node a = n["auth-provider"]; a && !a.IsNull()) u.has_auth_provider = true;
          u.impersonation = Impersonation(n);
          u.origin = path;
          out.users.try_emplace(name, std::move(u));
        });
  Named(root, "contexts", "context",
        [&](const std::string& name, const YAML::Node& n, const std::string& at) {
          KubeContext c;
          c.cluster = Str(n, "cluster", at);
          c.user = Str(n, "user", at);
          c.ns = Str(n, "namespace", at);
          c.origin = path;
          out.contexts.try_emplace(name, std::move(c));
        });
  out.current_context = Str(root, "current-context", "");
  if (!out.current_context.empty()) out.current_context_origin = path;
}

std::string FileList(const std::vector<std::string>& files) {
  if (files.empty()) return "(no file)";
  std::string out;
  for (const auto& f : files) out += (out.empty() ? "" : ", ") + f;
  return out;
}

Result<std::string> NormaliseServer(std::string server) {
  if (server.find("://") == std::string::npos) server = "https://" + server;
  if (!server.starts_with("https://") && !server.starts_with("http://")) {
    return Fail("scheme must be http or https");
  }
  while (server.ends_with("/")) server.pop_back();
  if (server.find_first_of(" \t\r\n") != std::string::npos) return Fail("contains white space");
  if (server == "https:/" || server == "https:" ||
      server.size() <= std::string("https://").size()) {
    return Fail("has no host");
  }
  return server;
}

}  // namespace

std::vector<std::string> SplitKubeconfigPath(std::string_view value) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) out.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<Kubeconfig> ParseKubeconfig(std::string_view text, const std::string& path) {
  Kubeconfig out;
  out.files.push_back(path);
  try {
    YAML::Node root = YAML::Load(std::string(text));
    ParseInto(root, path, out);
  } catch (const FieldError& e) {
    if (e.field.empty()) return Failf("kubeconfig {}: {}", path, e.message);
    return Failf("kubeconfig {}: {}: {}", path, e.field, e.message);
  } catch (const YAML::Exception& e) {
    // yaml-cpp's message names line and column, not the text.
    return Failf("kubeconfig {}: line {}, column {}: {}", path, e.mark.line + 1, e.mark.column + 1,
                 e.msg);
  }
  return out;
}

Result<Kubeconfig> LoadKubeconfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("kubeconfig {}: cannot open: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Failf("kubeconfig {}: cannot read", path);
  return ParseKubeconfig(text.str(), path);
}

void MergeKubeconfig(Kubeconfig& base, const Kubeconfig& next) {
  for (const auto& [k, v] : next.clusters) base.clusters.try_emplace(k, v);
  for (const auto& [k, v] : next.users) base.users.try_emplace(k, v);
  for (const auto& [k, v] : next.contexts) base.contexts.try_emplace(k, v);
  if (base.current_context.empty() && !next.current_context.empty()) {
    base.current_context = next.current_context;
    base.current_context_origin = next.current_context_origin;
  }
  base.files.insert(base.files.end(), next.files.begin(), next.files.end());
}

Result<Kubeconfig> LoadKubeconfigFiles(const std::vector<std::string>& paths) {
  Kubeconfig merged;
  for (const auto& path : paths) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) continue;
    auto one = LoadKubeconfigFile(path);
    if (!one) return std::unexpected(one.error());
    MergeKubeconfig(merged, *one);
  }
  if (merged.files.empty()) return Failf("kubeconfig: no such file: {}", FileList(paths));
  return merged;
}

Result<RESTConfig> ConfigForContext(const Kubeconfig& config, std::string_view context) {
  std::string name(context.empty() ? config.current_context : context);
  if (name.empty())
    return Failf("kubeconfig {}: current-context is not set", FileList(config.files));
  auto ctx = config.contexts.find(name);
  if (ctx == config.contexts.end()) {
    return Failf("kubeconfig {}: context \"{}\" not found", FileList(config.files), name);
  }
  std::string ctx_field = fmt::format("contexts[name={}].context", name);
  const KubeContext& c = ctx->second;
  if (c.cluster.empty()) return Failf("kubeconfig {}: {}.cluster: missing", c.origin, ctx_field);
  auto cl = config.clusters.find(c.cluster);
  if (cl == config.clusters.end()) {
    return Failf("kubeconfig {}: {}.cluster: cluster \"{}\" not found", c.origin, ctx_field,
                 c.cluster);
  }
  const KubeCluster& cluster = cl->second;
  std::string cl_field = fmt::format("clusters[name={}].cluster", c.cluster);

  RESTConfig out;
  out.source = fmt::format("kubeconfig {}, context {}", c.origin, name);
  if (cluster.server.empty()) {
    return Failf("kubeconfig {}: {}.server: missing", cluster.origin, cl_field);
  }
  auto server = NormaliseServer(cluster.server);
  if (!server) {
    return Failf("kubeconfig {}: {}.server: {}", cluster.origin, cl_field, server.error().What());
  }
  out.host = *server;
  out.ca_file = cluster.certificate_authority;
  out.ca_data = cluster.certificate_authority_data;
  out.insecure = cluster.insecure_skip_tls_verify;
  if (out.insecure && (!out.ca_file.empty() || !out.ca_data.empty())) {
    return Failf(
        "kubeconfig {}: {}: certificate-authority together with insecure-skip-tls-verify is not "
        "allowed",
        cluster.origin, cl_field);
  }
  out.tls_server_name = cluster.tls_server_name;
  out.proxy_url = cluster.proxy_url;
  out.disable_compression = cluster.disable_compression;
  out.default_namespace = c.ns;

  if (c.user.empty()) return out;
  auto us = config.users.find(c.user);
  if (us == config.users.end()) {
    return Failf("kubeconfig {}: {}.user: user \"{}\" not found", c.origin, ctx_field, c.user);
  }
  const KubeUser& user = us->second;
  std::string us_field = fmt::format("users[name={}].user", c.user);
  if (user.has_auth_provider) {
    return Failf("kubeconfig {}: {}.auth-provider: not supported, use an exec plugin", user.origin,
                 us_field);
  }
  // Ignoring it would act with the rights of the credentials instead of the identity named.
  if (!user.impersonation.empty()) {
    return Failf(
        "kubeconfig {}: {}.{}: impersonation is not supported, use the credentials of that "
        "identity",
        user.origin, us_field, user.impersonation);
  }
  out.cert_file = user.client_certificate;
  out.cert_data = user.client_certificate_data;
  out.key_file = user.client_key;
  out.key_data = user.client_key_data;
  bool has_cert = !out.cert_file.empty() || !out.cert_data.empty();
  bool has_key = !out.key_file.empty() || !out.key_data.empty();
  if (has_cert != has_key) {
    return Failf("kubeconfig {}: {}: {} given without {}", user.origin, us_field,
                 has_cert ? "client-certificate" : "client-key",
                 has_cert ? "client-key" : "client-certificate");
  }
  out.bearer_token = user.token;
  out.bearer_token_file = user.token_file;
  out.username = user.username;
  out.password = user.password;
  out.exec = user.exec;
  int methods = int(!user.token.empty() || !user.token_file.empty()) +
                int(!user.username.empty() || !user.password.empty()) + int(user.exec.has_value());
  if (methods > 1) {
    return Failf(
        "kubeconfig {}: {}: more than one authentication method (token, username/password, exec); "
        "only one is allowed",
        user.origin, us_field);
  }
  return out;
}

}  // namespace trelvix::kube::client
