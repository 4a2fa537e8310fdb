/*
 * Obtains cluster credentials by running a configured command and parsing the JSON it prints. Get
 * serves the cached credential until it expires; otherwise Run spawns the command, collects its
 * output under a time and size limit, reaps it and hands the text to ParseExecCredential. One
 * mutex is held through the whole run, so concurrent callers wait and then share a successful
 * result. Invalidate drops a cached credential early, and failures are not cached.
 */
#include "platform/kube/client/exec_plugin.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "platform/base/nlohmann_json.h"
#include "platform/kube/client/base64.h"
#include "platform/kube/client/rfc3339.h"

extern char** environ;

namespace trelvix::kube::client {
namespace {

// Limit on the plugin's standard output, 1,048,576 bytes; exactly that many are still accepted.
constexpr size_t kMaxOutput = 1 << 20;

// Optional cluster fields are left out when unset. The CA goes in as base64, and interactive is
// false because Run gives the child /dev/null as its input.
std::string ExecInfo(const ExecConfig& config, const ExecClusterInfo& cluster) {
  nlohmann::json spec = {{"interactive", false}};
  if (config.provide_cluster_info) {
    nlohmann::json c = {{"server", cluster.server}};
    if (!cluster.tls_server_name.empty()) c["tls-server-name"] = cluster.tls_server_name;
    if (cluster.insecure) c["insecure-skip-tls-verify"] = true;
    if (!cluster.ca_data.empty()) c["certificate-authority-data"] = Base64Encode(cluster.ca_data);
    if (!cluster.proxy_url.empty()) c["proxy-url"] = cluster.proxy_url;
    spec["cluster"] = c;
  }
  return nlohmann::json{
      {"apiVersion", config.api_version}, {"kind", "ExecCredential"}, {"spec", spec}}
      .dump();
}

// The child's environment: ours, then the plugin's own variables, then the exec info.
std::vector<std::string> ChildEnv(const ExecConfig& config, const std::string& info) {
  // Keyed by name, so a later assignment replaces an earlier one and the child sees each variable
  // once.
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // Splits at the first '=', so "A=b=c" is the variable A with the value "b=c".
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : config.env) env[k] = v;
  // Set last, so neither an inherited value nor one from the config can replace it.
  env["KUBERNETES_EXEC_INFO"] = info;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// With base_dir "/etc/kube", "./bin/login" becomes "/etc/kube/bin/login". A bare "login" stays as
// it is for the PATH search, and an absolute path is unchanged.
std::string Command(const ExecConfig& config) {
  std::filesystem::path cmd(config.command);
  if (cmd.is_relative() && config.command.find('/') != std::string::npos &&
      !config.base_dir.empty()) {
    return (std::filesystem::path(config.base_dir) / cmd).lexically_normal().string();
  }
  return config.command;
}

std::string Hint(const ExecConfig& config) {
  return config.install_hint.empty() ? "" : fmt::format(" ({})", config.install_hint);
}

}  // namespace

Result<ExecCredential> ParseExecCredential(std::string_view output, std::string_view api_version) {
  // The output holds secrets: no part of it goes into an error text.
  nlohmann::json doc = nlohmann::json::parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("output is not a JSON object");
  // A missing field and one that is not a string both read as empty, so the checks below treat
  // them alike.
  auto text = [&](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (text(doc, "kind") != "ExecCredential") return Fail("output kind is not ExecCredential");
  if (text(doc, "apiVersion") != api_version) {
    return Failf("output apiVersion \"{}\" is not the requested \"{}\"", text(doc, "apiVersion"),
                 api_version);
  }
  auto status = doc.find("status");
  if (status == doc.end() || !status->is_object()) return Fail("output has no status");
  ExecCredential cred;
  cred.token = text(*status, "token");
  cred.client_certificate_data = text(*status, "clientCertificateData");
  cred.client_key_data = text(*status, "clientKeyData");
  // A certificate and its key are usable only as a pair.
  if (cred.client_certificate_data.empty() != cred.client_key_data.empty()) {
    return Fail("status has only one of clientCertificateData and clientKeyData");
  }
  if (cred.token.empty() && cred.client_certificate_data.empty()) {
    return Fail("status has neither token nor client certificate");
  }
  // Without a timestamp the credential has no expiry, and Get keeps it until Invalidate. A
  // malformed one is therefore an error rather than being taken as absent.
  if (std::string exp = text(*status, "expirationTimestamp"); !exp.empty()) {
    cred.expiration = ParseRFC3339(exp);
    if (!cred.expiration) return Failf("status.expirationTimestamp is not RFC 3339: {}", exp);
  }
  return cred;
}

ExecAuthenticator::ExecAuthenticator(ExecConfig config, ExecClusterInfo cluster, Clock now,
                                     std::chrono::seconds run_timeout)
    : config_(std::move(config)),
      cluster_(std::move(cluster)),
      now_(std::move(now)),
      run_timeout_(run_timeout) {}

Result<ExecCredential> ExecAuthenticator::Get() {
  std::lock_guard lock(mu_);
  // The expiry instant itself already counts as expired.
  if (cached_ && (!cached_->expiration || now_() < *cached_->expiration)) return *cached_;
  // Cleared before the run, so after a failure the next Get tries again.
  cached_.reset();
  auto cred = Run();
  if (!cred) return cred;
  cached_ = *cred;
  return cred;
}

// The token is compared because several requests may be refused with the same old one. If the
// first drops A and B is then fetched, a late call for A leaves B cached.
void ExecAuthenticator::Invalidate(const std::string& seen_token) {
  std::lock_guard lock(mu_);
  if (cached_ && cached_->token == seen_token) cached_.reset();
}

Result<ExecCredential> ExecAuthenticator::Run() {
  std::string command = Command(config_);
  std::vector<std::string> args;
  args.push_back(command);
  args.insert(args.end(), config_.args.begin(), config_.args.end());
  std::vector<std::string> env = ChildEnv(config_, ExecInfo(config_, cluster_));
  std::vector<char*> argv, envp;
  // These pointers refer into args and env, which must stay unchanged until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both original ends out of the child; the copy made on descriptor 1 does
  // not inherit the flag.
  if (pipe2(out, O_CLOEXEC) != 0) {
    return Failf("exec plugin {}: pipe: {}", command, std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals survive exec, so both are reset for the plugin.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group, so a plugin that hangs is killed together with its children.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  // posix_spawnp searches PATH for a bare name and never involves a shell.
  int rc = posix_spawnp(&pid, command.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our write end must be closed, or the read loop would never see end of file.
  close(out[1]);
  // posix_spawnp returns the error number itself, and on failure there is no child to wait for.
  if (rc != 0) {
    close(out[0]);
    return Failf("exec plugin {}: cannot start: {}{}", command, std::strerror(rc), Hint(config_));
  }

  std::string output;
  bool timed_out = false, too_big = false;
  // The steady clock keeps the limit independent of wall-clock changes; now_ serves only for
  // expiry.
  auto deadline = std::chrono::steady_clock::now() + run_timeout_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{out[0], POLLIN, 0};
    // Waits at most a second per round: with 1500 ms left it polls for up to 1000, then for the
    // remainder.
    int n = poll(&pfd, 1, int(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (output.size() + size_t(got) > kMaxOutput) {
      too_big = true;
      break;
    }
    output.append(buf, size_t(got));
  }
  close(out[0]);
  // A negative pid addresses the whole process group, whose id equals the child's pid. Killing
  // comes before waitpid, which could otherwise block on a plugin that is still running.
  if (timed_out || too_big) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Our own kills are reported first, since they would otherwise appear as death by signal 9.
  if (timed_out) {
    return Failf("exec plugin {}: no answer within {}s", command, run_timeout_.count());
  }
  if (too_big) return Failf("exec plugin {}: output larger than {} bytes", command, kMaxOutput);
  if (WIFSIGNALED(status)) {
    return Failf("exec plugin {}: killed by signal {}", command, WTERMSIG(status));
  }
  if (WEXITSTATUS(status) != 0) {
    return Failf("exec plugin {}: exit status {}{}", command, WEXITSTATUS(status), Hint(config_));
  }
  auto cred = ParseExecCredential(output, config_.api_version);
  if (!cred)
    return std::unexpected(Error::Context(fmt::format("exec plugin {}", command), cred.error()));
  return cred;
}

}  // namespace trelvix::kube::client
