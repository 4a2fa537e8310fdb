#include "platform/kube/client/exec_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/kube/client/rest_client.h"
#include "platform/kube/client/test_util.h"

namespace trelvix::kube::client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;
using testing::TestServer;

// Counts its runs, records its arguments and environment, and prints a credential whose
// token names the run ("tok-1", "tok-2", ...).
constexpr char kPlugin[] = R"sh(#!/bin/sh
dir="$(dirname "$0")"
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$dir/count"
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/args"
printf '%s' "$KUBERNETES_EXEC_INFO" > "$dir/info"
printf '%s' "$EXTRA" > "$dir/extra"
if [ -n "$FAIL" ]; then echo "plugin failing" >&2; exit "$FAIL"; fi
if [ -n "$SLEEP" ]; then sleep "$SLEEP"; fi
exp=""
if [ -n "$EXP" ]; then exp=",\"expirationTimestamp\":\"$EXP\""; fi
printf '{"apiVersion":"%s","kind":"%s","status":{"token":"tok-%s"%s}}' "$API" "${KIND:-ExecCredential}" "$n" "$exp"
)sh";

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ExecPluginTest : public ::testing::Test {
 protected:
  ExecConfig Config(std::string api = "client.authentication.k8s.io/v1") {
    ExecConfig c;
    c.command = dir_.Write("bin/plugin", kPlugin, true);
    c.api_version = api;
    c.env = {{"API", api}};
    return c;
  }
  int Runs() { return std::atoi(Read(dir_.File("bin/count")).c_str()); }

  TempDir dir_;
};

TEST_F(ExecPluginTest, RunsWithoutShellForBothVersions) {
  for (std::string api :
       {"client.authentication.k8s.io/v1", "client.authentication.k8s.io/v1beta1"}) {
    SCOPED_TRACE(api);
    ExecConfig c = Config(api);
    std::string marker = dir_.File("injected");
    c.args = {"get token", "$(touch " + marker + ")", "; touch " + marker};
    c.env.emplace_back("EXTRA", "value with spaces");
    c.provide_cluster_info = true;
    ExecAuthenticator auth(c, {.server = "https://k:6443", .ca_data = "CA"});
    auto cred = auth.Get();
    ASSERT_TRUE(cred) << cred.error().What();
    EXPECT_THAT(cred->token, ::testing::StartsWith("tok-"));
    EXPECT_EQ(Read(dir_.File("bin/args")),
              "get token\n$(touch " + marker + ")\n; touch " + marker + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(Read(dir_.File("bin/extra")), "value with spaces");
    auto info = nlohmann::json::parse(Read(dir_.File("bin/info")));
    EXPECT_EQ(info["apiVersion"], api);
    EXPECT_EQ(info["kind"], "ExecCredential");
    EXPECT_EQ(info["spec"]["interactive"], false);
    EXPECT_EQ(info["spec"]["cluster"]["server"], "https://k:6443");
    EXPECT_EQ(info["spec"]["cluster"]["certificate-authority-data"], "Q0E=");
  }
}

TEST_F(ExecPluginTest, CachedUntilExpiry) {
  ExecConfig c = Config();
  c.env.emplace_back("EXP", "2030-01-01T00:00:00Z");
  auto expiry =
      ParseExecCredential(
          R"({"apiVersion":"v","kind":"ExecCredential","status":{"token":"t","expirationTimestamp":"2030-01-01T00:00:00Z"}})",
          "v")
          ->expiration.value();
  auto now = expiry - std::chrono::minutes(10);
  ExecAuthenticator auth(c, {}, [&] { return now; });
  EXPECT_EQ(auth.Get()->token, "tok-1");
  now = expiry - std::chrono::seconds(1);
  EXPECT_EQ(auth.Get()->token, "tok-1");
  EXPECT_EQ(Runs(), 1);
  now = expiry;
  EXPECT_EQ(auth.Get()->token, "tok-2");
  EXPECT_EQ(Runs(), 2);
}

TEST_F(ExecPluginTest, InvalidateDropsOnlyTheTokenThatFailed) {
  ExecAuthenticator auth(Config(), {});
  EXPECT_EQ(auth.Get()->token, "tok-1");
  auth.Invalidate("some-older-token");
  EXPECT_EQ(auth.Get()->token, "tok-1");
  auth.Invalidate("tok-1");
  EXPECT_EQ(auth.Get()->token, "tok-2");
}

TEST_F(ExecPluginTest, Failures) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  std::vector<Case> cases = {
      {"exit status", {{"FAIL", "3"}}, "exit status 3 (install it from the handbook)"},
      {"wrong version", {{"API", "client.authentication.k8s.io/v1beta1"}}, "is not the requested"},
      {"wrong kind", {{"KIND", "Other"}}, "kind is not ExecCredential"},
      {"bad expiry", {{"EXP", "tomorrow"}}, "expirationTimestamp is not RFC 3339"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecConfig cfg = Config();
    cfg.install_hint = "install it from the handbook";
    for (const auto& e : c.env) cfg.env.push_back(e);
    auto got = ExecAuthenticator(cfg, {}).Get();
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().What(), HasSubstr(c.want));
    EXPECT_THAT(got.error().What(), Not(HasSubstr("tok-")));
  }
  ExecConfig missing = Config();
  missing.command = dir_.File("bin/none");
  EXPECT_THAT(ExecAuthenticator(missing, {}).Get().error().What(), HasSubstr("cannot start"));

  ExecConfig slow = Config();
  slow.env.emplace_back("SLEEP", "5");
  auto timed_out = ExecAuthenticator(slow, {}, SystemNow, std::chrono::seconds(1)).Get();
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().What(), HasSubstr("no answer within 1s"));
}

TEST_F(ExecPluginTest, RelativeCommandFromKubeconfigDirectory) {
  ExecConfig c = Config();
  c.command = "./bin/plugin";
  c.base_dir = dir_.path();
  EXPECT_TRUE(ExecAuthenticator(c, {}).Get());
}

TEST_F(ExecPluginTest, RenewedOnUnauthorized) {
  TestServer server;
  std::vector<std::string> auth_seen;
  std::mutex mu;
  server.http().Get("/api/v1/namespaces/ns/pods/p", [&](const httplib::Request& req, auto& res) {
    std::string auth = req.get_header_value("Authorization");
    {
      std::lock_guard lock(mu);
      auth_seen.push_back(auth);
    }
    if (auth != "Bearer tok-2") {
      res.status = 401;
      res.set_content(R"({"kind":"Status","reason":"Unauthorized","code":401})",
                      "application/json");
      return;
    }
    res.set_content("{}", "application/json");
  });
  server.Start();
  RESTConfig cfg;
  cfg.host = server.Url();
  cfg.exec = Config();
  RESTClient pods(Connection::New(cfg).value(), {"", "v1", "pods"});
  ASSERT_TRUE(pods.Get("ns", "p"));
  ASSERT_TRUE(pods.Get("ns", "p"));
  EXPECT_EQ(Runs(), 2);
  server.Stop();
  std::lock_guard lock(mu);
  EXPECT_THAT(auth_seen, ElementsAre("Bearer tok-1", "Bearer tok-2", "Bearer tok-2"));
}

TEST(ExecCredentialTest, ClientCertificate) {
  auto cred = ParseExecCredential(
      R"({"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential",)"
      R"("status":{"clientCertificateData":"C","clientKeyData":"K","expirationTimestamp":"2024-05-06T07:08:09.5+02:00"}})",
      "client.authentication.k8s.io/v1");
  ASSERT_TRUE(cred) << cred.error().What();
  EXPECT_EQ(cred->client_key_data, "K");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*cred->expiration), 1714972089);
  EXPECT_FALSE(ParseExecCredential(
      R"({"apiVersion":"v","kind":"ExecCredential","status":{"clientCertificateData":"C"}})", "v"));
  EXPECT_FALSE(
      ParseExecCredential(R"({"apiVersion":"v","kind":"ExecCredential","status":{}})", "v"));
  auto bad = ParseExecCredential("not json SECRET", "v");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), Not(HasSubstr("SECRET")));
}

}  // namespace
}  // namespace trelvix::kube::client
