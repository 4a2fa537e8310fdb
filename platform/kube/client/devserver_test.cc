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

const kube::GroupVersionResource kWidgets{"example.test", "v1", "widgets"};

nlohmann::json Widget(const std::string& name) {
  return {{"apiVersion", "example.test/v1"},
          {"kind", "Widget"},
          {"metadata", {{"name", name}, {"namespace", "ns"}}},
          {"spec", {{"size", 1}}}};
}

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
    auto cfg = ResolveConfig({.getenv = [env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    }});
    ASSERT_TRUE(cfg) << cfg.error().What();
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
  auto stale = *created;
  auto patched = widgets_->Patch("ns", "w1", {{"spec", {{"size", 2}}}});
  ASSERT_TRUE(patched) << patched.error().What();
  EXPECT_EQ((*patched)["spec"]["size"], 2);

  stale["spec"]["size"] = 3;
  auto conflict = widgets_->Update("ns", stale);
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(kube::IsConflict(conflict.error()));
  EXPECT_TRUE(kube::IsAlreadyExists(widgets_->Create("ns", Widget("w1")).error()));

  for (auto n : {"w2", "w3", "w4"}) ASSERT_TRUE(widgets_->Create("ns", Widget(n)));
  auto all = widgets_->ListAll("", {.limit = 3});
  ASSERT_TRUE(all) << all.error().What();
  EXPECT_EQ((*all)["items"].size(), 4u);

  ASSERT_TRUE(widgets_->Delete("ns", "w1"));
  EXPECT_TRUE(kube::IsNotFound(widgets_->Get("ns", "w1").error()));
}

TEST_F(DevServerTest, RetriedThroughInjected429) {
  server_->FailNext({.method = "GET", .count = 2, .code = 429, .retry_after_seconds = 1});
  auto list = widgets_->List("ns");
  EXPECT_TRUE(list) << list.error().What();
}

TEST_F(DevServerTest, WatchEventsAndFaults) {
  auto list = widgets_->List("ns");
  ASSERT_TRUE(list) << list.error().What();
  std::string rv = (*list)["metadata"]["resourceVersion"];
  auto stream = widgets_->Watch("ns", {.resource_version = rv, .timeout_seconds = 30});
  ASSERT_TRUE(stream) << stream.error().What();
  ASSERT_TRUE(widgets_->Create("ns", Widget("a")));
  ASSERT_TRUE(widgets_->Delete("ns", "a"));
  std::vector<std::string> types;
  while (types.size() < 2) {
    auto ev = stream->Next();
    ASSERT_TRUE(ev && *ev) << (ev ? "end" : ev.error().What());
    if ((*ev)->type != "BOOKMARK") types.push_back((*ev)->type);
  }
  EXPECT_THAT(types, ElementsAre("ADDED", "DELETED"));

  // A cut event is an error, never a half object.
  server_->CutNextWatchEvents(1);
  ASSERT_TRUE(widgets_->Create("ns", Widget("b")));
  for (;;) {
    auto ev = stream->Next();
    if (!ev) break;
    ASSERT_TRUE(*ev) << "stream ended cleanly after a cut event";
    ASSERT_EQ((*ev)->type, "BOOKMARK");
  }

  // A compacted version answers 410.
  server_->Compact();
  auto old = widgets_->Watch("ns", {.resource_version = rv});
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
