// The client against the development API server: resolution from the kubeconfig it writes,
// TLS with its CA, bearer token, and its injected faults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devserver/server.h"
#include "platform/kube/api_errors.h"
#include "platform/kube/client/resolve.h"
#include "platform/kube/client/rest_client.h"
#include "platform/kube/client/test_util.h"

namespace trelvix::kube::client {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

// Group and version here must agree with the apiVersion that Widget writes, or the server would be
// sent objects of another type than the path names.
const kube::GroupVersionResource kWidgets{"example.test", "v1", "widgets"};

// Each object lives in "ns" and starts at size 1, so a later size of 2 or 3 shows which write took
// effect.
nlohmann::json Widget(const std::string& name) {
  return {{"apiVersion", "example.test/v1"},
          {"kind", "Widget"},
          {"metadata", {{"name", name}, {"namespace", "ns"}}},
          {"spec", {{"size", 1}}}};
}

// Gives each test its own TLS server and a client configured only through the kubeconfig that
// server wrote. Members are destroyed in reverse order: the client goes first, then the server,
// then the directory holding the config.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::ServerOptions o;
    o.crd_files = {TRELVIX_SOURCE_DIR "/devserver/testdata/widget-crd.yaml"};
    o.tls = true;
    o.token = "dev-token";
    o.store.implicit_namespaces = true;
    server_ = std::make_unique<devserver::DevServer>(o);
    auto st = server_->Start();
    ASSERT_TRUE(st) << st.error().What();
    ASSERT_TRUE(server_->WriteKubeconfig(dir_.File("config")));
    std::map<std::string, std::string> env = {{"KUBECONFIG", dir_.File("config")}};
    // Lookups are answered from the map alone, so a KUBECONFIG set on the machine running the test
    // is not picked up here.
    auto cfg = ResolveConfig({.getenv = [env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    }});
    ASSERT_TRUE(cfg) << cfg.error().What();
    // The replaced sleep returns true, meaning "not stopped", without waiting, so retries run at
    // once.
    auto conn = Connection::New(*cfg, {.sleep = [](auto, std::stop_token) { return true; }});
    ASSERT_TRUE(conn) << conn.error().What();
    widgets_ = std::make_unique<RESTClient>(*conn, kWidgets);
  }

  TempDir dir_;
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<RESTClient> widgets_;
};

TEST_F(DevServerTest, CrudConflictAndPaging) {
  auto created = widgets_->Create("ns", Widget("w1"));
  ASSERT_TRUE(created) << created.error().What();
  // The copy keeps the resourceVersion from creation. The patch below moves the stored object on,
  // which is why the later Update with this copy must conflict.
  auto stale = *created;
  auto patched = widgets_->Patch("ns", "w1", {{"spec", {{"size", 2}}}});
  ASSERT_TRUE(patched) << patched.error().What();
  EXPECT_EQ((*patched)["spec"]["size"], 2);

  stale["spec"]["size"] = 3;
  auto conflict = widgets_->Update("ns", stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(kube::IsConflict(conflict.error()));
  // Kubernetes answers both cases with HTTP 409, so this checks that a taken name is told apart
  // from a stale version.
  EXPECT_TRUE(kube::IsAlreadyExists(widgets_->Create("ns", Widget("w1")).error()));

  for (auto n : {"w2", "w3", "w4"}) ASSERT_TRUE(widgets_->Create("ns", Widget(n)));
  // The refused writes left w1 in place, so four objects exist. With a limit of 3 they need a
  // second page, and ListAll must join both.
  auto all = widgets_->ListAll("", {.limit = 3});
  ASSERT_TRUE(all) << all.error().What();
  EXPECT_EQ((*all)["items"].size(), 4u);

  ASSERT_TRUE(widgets_->Delete("ns", "w1"));
  EXPECT_TRUE(kube::IsNotFound(widgets_->Get("ns", "w1").error()));
}

// Large answers are asked for gzip only where it pays, and a gzip answer reads as a plain one.
TEST_F(DevServerTest, CompressionFollowsTheOptionAndTheHost) {
  // Forty notes of 4000 bytes make an answer of over 160,000 bytes, past the 131,072 at which
  // Exchange::OnBody switches to one large reservation.
  const std::string note(4000, 'n');
  for (int i = 0; i < 40; ++i) {
    auto w = Widget("w" + std::to_string(i));
    w["metadata"]["annotations"] = {{"note", note}, {"text", "\u00e9\u65e5\u672c"}};
    ASSERT_TRUE(widgets_->Create("ns", w));
  }
  auto cfg = *ResolveConfig({.getenv = [this](const std::string& k) -> std::optional<std::string> {
    if (k == "KUBECONFIG") return dir_.File("config");
    return std::nullopt;
  }});
  struct Case {
    std::string name;
    std::optional<bool> option;
    bool disabled;
    std::string encoding;
  };
  // An unset option leaves a loopback server's answers plain, while an explicit true asks for gzip
  // even there.
  const std::vector<Case> cases = {
      {"loopback host", std::nullopt, false, ""},
      {"asked for", true, false, "gzip"},
      {"refused", false, false, ""},
      {"disabled in the config", std::nullopt, true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy per case keeps one case's disable_compression out of the next.
    RESTConfig c = cfg;
    c.disable_compression = tc.disabled;
    auto conn = Connection::New(c, {.compression = tc.option});
    ASSERT_TRUE(conn);
    RESTClient widgets(*conn, kWidgets);
    auto text = widgets.ListText("ns");
    ASSERT_TRUE(text) << text.error().What();
    // This reads the last request the server recorded, so it must come before any further call.
    EXPECT_EQ(server_->Requests().back().content_encoding, tc.encoding);
    auto list = nlohmann::json::parse(*text, nullptr, false);
    ASSERT_EQ(list["items"].size(), 40u) << text->substr(0, 200);
    EXPECT_EQ(list["items"][7]["metadata"]["annotations"]["note"], note);
    EXPECT_EQ(list["items"][7]["metadata"]["annotations"]["text"], "\u00e9\u65e5\u672c");
  }
}

TEST(LoopbackHostTest, Names) {
  for (std::string_view h : {"localhost", "LOCALHOST", "api.localhost", "localhost.", "127.0.0.1",
                             "127.8.9.10", "::1", "[::1]", "[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (std::string_view h : {"", "10.0.0.1", "128.0.0.1", "localhost.example", "mylocalhost",
                             "[fd00::1]", "::", "api.example", "1.127.0.0"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST_F(DevServerTest, RetriedThroughInjected429) {
  // Two refusals stay below the default of 10 retries, so the third attempt gets the list.
  server_->FailNext({.method = "GET", .count = 2, .code = 429, .retry_after_seconds = 1});
  auto list = widgets_->List("ns");
  EXPECT_TRUE(list) << list.error().What();
}

TEST_F(DevServerTest, WatchEventsAndFaults) {
  auto list = widgets_->List("ns");
  ASSERT_TRUE(list) << list.error().What();
  std::string rv = (*list)["metadata"]["resourceVersion"];
  // Watching from the list's version leaves no gap between the list and the events that follow it.
  auto stream = widgets_->Watch("ns", {.resource_version = rv, .timeout_seconds = 30});
  ASSERT_TRUE(stream) << stream.error().What();
  ASSERT_TRUE(widgets_->Create("ns", Widget("a")));
  ASSERT_TRUE(widgets_->Delete("ns", "a"));
  std::vector<std::string> types;
  while (types.size() < 2) {
    auto ev = stream->Next();
    // The outer check fails on a stream error, the inner one on a clean end.
    ASSERT_TRUE(ev && *ev) << (ev ? "end" : ev.error().What());
    if ((*ev)->type != "BOOKMARK") types.push_back((*ev)->type);
  }
  EXPECT_THAT(types, ElementsAre("ADDED", "DELETED"));

  // A cut event is an error, never a half object.
  server_->CutNextWatchEvents(1);
  ASSERT_TRUE(widgets_->Create("ns", Widget("b")));
  // Only an error leaves this loop; a clean end or any whole event other than a bookmark fails the
  // test.
  for (;;) {
    auto ev = stream->Next();
    if (!ev) break;
    ASSERT_TRUE(*ev) << "stream ended cleanly after a cut event";
    ASSERT_EQ((*ev)->type, "BOOKMARK");
  }

  // A compacted version answers 410.
  server_->Compact();
  auto old = widgets_->Watch("ns", {.resource_version = rv});
  // The refusal may come as the answer to the watch request or as an error event on an opened
  // stream, so both forms are accepted.
  if (old) {
    auto ev = old->Next();
    ASSERT_TRUE(ev && *ev);
    ASSERT_TRUE((*ev)->AsError());
    EXPECT_TRUE(kube::IsResourceExpired(*(*ev)->AsError()) || kube::IsGone(*(*ev)->AsError()));
  } else {
    EXPECT_TRUE(kube::IsResourceExpired(old.error()) || kube::IsGone(old.error()));
  }
}

}  // namespace
}  // namespace trelvix::kube::client
