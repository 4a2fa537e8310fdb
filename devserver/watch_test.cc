#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "devserver/server.h"
#include "devserver/test_http.h"
#include "devserver/watch_stream.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;
using testing::Body;
using testing::kWidgets;
using testing::ReadWatch;
using testing::WaitForWatches;
using testing::WatchResult;
using testing::Widget;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    client_ = std::make_unique<httplib::Client>(server_.Url());
  }
  void Create(const std::string& name, json labels = json::object()) {
    json w = Widget(name);
    w["metadata"]["labels"] = labels;
    ASSERT_EQ(client_->Post(kWidgets, w.dump(), "application/json")->status, 201);
  }
  // Starts a watch in the background; `stop_after` events end it from the client side.
  // `wait` waits until the server holds the stream open (not for streams that end at once).
  std::future<WatchResult> Watch(const std::string& query, size_t stop_after = 0,
                                 bool wait = true) {
    std::string path = std::string(kWidgets) + "?watch=true&" + query;
    std::string url = server_.Url();
    auto f = std::async(std::launch::async, [url, path, stop_after] {
      httplib::Client c(url);
      c.set_read_timeout(10);
      return ReadWatch(c, path, [stop_after](const std::vector<json>& e) {
        return stop_after > 0 && e.size() >= stop_after;
      });
    });
    if (wait) {
      EXPECT_TRUE(WaitForWatches(server_, 1));
    }
    return f;
  }
  std::string Version() { return std::to_string(server_.store().CurrentResourceVersion()); }

  DevServer server_{testing::WidgetServer()};
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(WatchTest, ChangesAfterTheVersionInOrder) {
  Create("w1");
  auto watch = Watch("resourceVersion=" + Version() + "&timeoutSeconds=10", 3);
  Create("w2");
  ASSERT_EQ(client_
                ->Patch(std::string(kWidgets) + "/w2", R"({"spec":{"size":5}})",
                        "application/merge-patch+json")
                ->status,
            200);
  ASSERT_EQ(client_->Delete(std::string(kWidgets) + "/w2")->status, 200);
  WatchResult r = watch.get();
  ASSERT_EQ(r.events.size(), 3u);
  std::vector<std::string> types;
  uint64_t last = 0;
  for (const auto& e : r.events) {
    types.push_back(e["type"]);
    EXPECT_EQ(e["object"]["metadata"]["name"], "w2");
    EXPECT_EQ(e["object"]["apiVersion"], "example.test/v1");
    uint64_t rv = std::stoull(e["object"]["metadata"]["resourceVersion"].get<std::string>());
    EXPECT_GT(rv, last);
    last = rv;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "MODIFIED", "DELETED"}));
  EXPECT_EQ(r.events[1]["object"]["spec"]["size"], 5);
}

TEST_F(WatchTest, WithoutVersionStartsWithTheObjectsAndEndsAtTimeout) {
  Create("w1");
  Create("w2");
  WatchResult r = Watch("timeoutSeconds=1").get();
  EXPECT_TRUE(r.transport_ok);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.events.size(), 2u);
  for (const auto& e : r.events) EXPECT_EQ(e["type"], "ADDED");
}

TEST_F(WatchTest, BookmarksOnlyWhenAskedAndAtTimeout) {
  Create("w1");
  WatchResult with =
      Watch("resourceVersion=" + Version() + "&timeoutSeconds=1&allowWatchBookmarks=true").get();
  ASSERT_FALSE(with.events.empty());
  for (const auto& e : with.events) {
    ASSERT_EQ(e["type"], "BOOKMARK");
    EXPECT_EQ(e["object"], json({{"kind", "Widget"},
                                 {"apiVersion", "example.test/v1"},
                                 {"metadata", {{"resourceVersion", Version()}}}}));
  }
  WatchResult without = Watch("resourceVersion=" + Version() + "&timeoutSeconds=1").get();
  EXPECT_TRUE(without.events.empty());
}

TEST_F(WatchTest, CompactedVersionGetsExpiredInTheStream) {
  Create("w1");
  std::string old = Version();
  Create("w2");
  server_.Compact();
  WatchResult r = Watch("resourceVersion=" + old + "&timeoutSeconds=5", 0, false).get();
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]["type"], "ERROR");
  const json& s = r.events[0]["object"];
  EXPECT_EQ(s["kind"], "Status");
  EXPECT_EQ(s["code"], 410);
  EXPECT_EQ(s["reason"], "Expired");
  EXPECT_EQ(s["message"], "too old resource version: " + old + " (" + Version() + ")");
}

TEST_F(WatchTest, ExpiredAsHttpErrorWhenAsked) {
  std::string old = Version();
  Create("w1");
  server_.Compact();
  server_.SetExpiredAsHttpError(true);
  auto r = client_->Get(std::string(kWidgets) + "?watch=true&resourceVersion=" + old);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 410);
  EXPECT_EQ(Body(r)["reason"], "Expired");
}

TEST_F(WatchTest, EventWindowExpiresOldVersions) {
  std::string old = Version();
  server_.store().SetEventWindow(1);
  Create("w1");
  Create("w2");
  WatchResult r = Watch("resourceVersion=" + old + "&timeoutSeconds=5", 0, false).get();
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]["object"]["code"], 410);
}

TEST_F(WatchTest, LabelSelectorTurnsLeavingIntoDeleted) {
  Create("w1", {{"app", "a"}});
  auto watch =
      Watch("labelSelector=app%3Da&resourceVersion=" + Version() + "&timeoutSeconds=10", 2);
  auto moved =
      client_->Patch(std::string(kWidgets) + "/w1", R"({"metadata":{"labels":{"app":"b"}}})",
                     "application/merge-patch+json");
  ASSERT_EQ(moved->status, 200);
  Create("w2", {{"app", "b"}});  // never selected
  Create("w3", {{"app", "a"}});
  WatchResult r = watch.get();
  ASSERT_EQ(r.events.size(), 2u);
  // As it was when it matched, at the version of the change that moved it out.
  EXPECT_EQ(r.events[0]["type"], "DELETED");
  EXPECT_EQ(r.events[0]["object"]["metadata"]["name"], "w1");
  EXPECT_EQ(r.events[0]["object"]["metadata"]["labels"], json({{"app", "a"}}));
  EXPECT_EQ(r.events[0]["object"]["metadata"]["resourceVersion"],
            json::parse(moved->body)["metadata"]["resourceVersion"]);
  EXPECT_EQ(r.events[1]["type"], "ADDED");
  EXPECT_EQ(r.events[1]["object"]["metadata"]["name"], "w3");
}

TEST_F(WatchTest, FinalizerRemovalEndsWithDeleted) {
  json w = Widget("w1");
  w["metadata"]["finalizers"] = {"example.test/keep"};
  ASSERT_EQ(client_->Post(kWidgets, w.dump(), "application/json")->status, 201);
  auto watch = Watch("resourceVersion=" + Version() + "&timeoutSeconds=10", 2);
  ASSERT_EQ(client_->Delete(std::string(kWidgets) + "/w1")->status, 200);
  EXPECT_EQ(client_->Get(std::string(kWidgets) + "/w1")->status, 200);  // kept
  ASSERT_EQ(client_
                ->Patch(std::string(kWidgets) + "/w1", R"({"metadata":{"finalizers":null}})",
                        "application/merge-patch+json")
                ->status,
            200);
  WatchResult r = watch.get();
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[0]["type"], "MODIFIED");
  EXPECT_TRUE(r.events[0]["object"]["metadata"].contains("deletionTimestamp"));
  EXPECT_EQ(r.events[1]["type"], "DELETED");
  EXPECT_EQ(client_->Get(std::string(kWidgets) + "/w1")->status, 404);
}

TEST_F(WatchTest, DropWatchesCutsTheStream) {
  auto watch = Watch("resourceVersion=" + Version() + "&timeoutSeconds=30");
  server_.DropWatches();
  WatchResult r = watch.get();
  EXPECT_FALSE(r.transport_ok);  // no closing chunk: the client sees a broken stream
  EXPECT_EQ(server_.OpenWatches(), 0);
}

TEST_F(WatchTest, CutMidEventLeavesHalfALine) {
  auto watch = Watch("resourceVersion=" + Version() + "&timeoutSeconds=30");
  server_.CutNextWatchEvents(1);
  Create("w1");
  WatchResult r = watch.get();
  EXPECT_FALSE(r.transport_ok);
  EXPECT_TRUE(r.events.empty());
  ASSERT_FALSE(r.partial.empty());
  EXPECT_TRUE(r.partial.starts_with("{"));
  EXPECT_TRUE(json::parse(r.partial, nullptr, false).is_discarded());
  // The next watch is whole again.
  auto again = Watch("timeoutSeconds=1");
  EXPECT_EQ(again.get().events.size(), 1u);
}

TEST_F(WatchTest, BookmarksOnlyStreamHoldsEventsBack) {
  std::string start = Version();
  server_.SetBookmarksOnly(true);
  auto watch = Watch("resourceVersion=" + start + "&timeoutSeconds=1");
  Create("w1");
  WatchResult r = watch.get();
  ASSERT_FALSE(r.events.empty());
  for (const auto& e : r.events) {
    EXPECT_EQ(e["type"], "BOOKMARK");
    // Never past an event it did not deliver, so a client that resumes misses nothing.
    EXPECT_EQ(e["object"]["metadata"]["resourceVersion"], start);
  }
}

TEST_F(WatchTest, SlowStreamStillDeliversInOrder) {
  server_.SetStreamDelay(std::chrono::milliseconds(20));
  auto watch = Watch("resourceVersion=" + Version() + "&timeoutSeconds=10", 3);
  for (const char* n : {"a", "b", "c"}) Create(n);
  WatchResult r = watch.get();
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[2]["object"]["metadata"]["name"], "c");
}

TEST_F(WatchTest, StopEndsOpenWatchesAndRestartServesAgain) {
  auto watch = Watch("resourceVersion=" + Version() + "&timeoutSeconds=30");
  server_.Stop();  // must not wait for the watch's timeout
  EXPECT_FALSE(watch.get().transport_ok);
  ASSERT_TRUE(server_.Start());
  Create("w1");
  EXPECT_EQ(Watch("timeoutSeconds=1").get().events.size(), 1u);
}

// In the order of the real server: what cannot be read (400), options that do not go
// together (422), then the fields a field selector names (400).
TEST_F(WatchTest, BadParametersAreRejectedBeforeStreaming) {
  const std::string not_for_list =
      "ListOptions.meta.k8s.io \"\" is invalid: sendInitialEvents: Forbidden: sendInitialEvents "
      "is forbidden for list";
  const std::string needs_match =
      "ListOptions.meta.k8s.io \"\" is invalid: resourceVersionMatch: Forbidden: "
      "resourceVersionMatch is forbidden for watch unless sendInitialEvents is provided";
  struct Case {
    std::string query;
    int code;
    std::string message;  // "" for any
  } cases[] = {
      {"watch=1&resourceVersion=abc", 400, ""},
      {"watch=1&labelSelector=a%20in%20b", 400, ""},
      {"watch=1&timeoutSeconds=x", 400, ""},
      {"watch=1&fieldSelector=spec.a%3D1", 400, "field label not supported: spec.a"},
      {"fieldSelector=spec.foo%3Dx&sendInitialEvents=true", 422, not_for_list},
      {"watch=1&fieldSelector=spec.foo%3Dx&resourceVersionMatch=NotOlderThan", 422, needs_match},
      {"watch=1&fieldSelector=metadata.name%20in%20(a)&resourceVersionMatch=NotOlderThan", 400, ""},
      {"fieldSelector=spec.foo&sendInitialEvents=true", 400, ""},
      {"labelSelector=a%20in%20b&fieldSelector=spec.foo%3Dx&sendInitialEvents=true", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = client_->Get(std::string(kWidgets) + "?" + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.code);
    json status = Body(r);
    EXPECT_EQ(status["kind"], "Status");
    EXPECT_EQ(status["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(status["message"], c.message);
    }
  }
}

// A watch whose client stops reading keeps its events only up to its bound; then it ends with
// an ERROR event, after the events it kept and without a gap before it.
TEST(WatchQueue, AWatchFallenBehindEndsWith410) {
  ServerOptions options = testing::WidgetServer();
  options.store.event_window = 1;
  options.store.watch_events = 2;
  DevServer server(options);
  ASSERT_TRUE(server.Start());
  httplib::Client client(server.Url());
  ASSERT_EQ(client.Post(kWidgets, Widget("w").dump(), "application/json")->status, 201);
  const std::string from = std::to_string(server.store().CurrentResourceVersion());

  // Far more than the socket buffers hold (the server's send buffer grows to 4 MiB by
  // default), with the client's own kept small, so that the server's writes block while the
  // client does not read.
  constexpr int kChanges = 80;
  const std::string data(300000, 'x');
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto watch = std::async(std::launch::async, [&] {
    httplib::Client c(server.Url());
    c.set_read_timeout(30);
    c.set_socket_options([](socket_t sock) {
      int bytes = 65536;
      setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    });
    return ReadWatch(
        c, std::string(kWidgets) + "?watch=true&timeoutSeconds=30&resourceVersion=" + from,
        [released](const std::vector<json>&) {
          released.wait();
          return false;
        });
  });
  ASSERT_TRUE(WaitForWatches(server, 1));
  for (int i = 1; i <= kChanges; ++i) {
    json patch = {{"spec", {{"size", i}, {"data", data}}}};
    ASSERT_EQ(
        client.Patch(std::string(kWidgets) + "/w", patch.dump(), "application/merge-patch+json")
            ->status,
        200);
  }
  release.set_value();
  WatchResult r = watch.get();
  EXPECT_TRUE(r.transport_ok);
  ASSERT_FALSE(r.events.empty());
  ASSERT_LT(r.events.size(), static_cast<size_t>(kChanges));
  for (size_t i = 0; i + 1 < r.events.size(); ++i) {
    EXPECT_EQ(r.events[i]["type"], "MODIFIED");
    EXPECT_EQ(r.events[i]["object"]["spec"]["size"], i + 1);
  }
  const json& last = r.events.back();
  EXPECT_EQ(last["type"], "ERROR");
  EXPECT_EQ(last["object"]["kind"], "Status");
  EXPECT_EQ(last["object"]["code"], 410);
  EXPECT_EQ(last["object"]["reason"], "Expired");
  EXPECT_EQ(last["object"]["message"], "The resourceVersion for the provided watch is too old.");
}

// Each line is the event object {"type", "object"} as nlohmann writes it, in the storage
// version (where the stored object is written as it stands) and in another served version
// (where apiVersion is rewritten), escapes included.
TEST(WatchLines, AreTheEventObjectInEveryServedVersion) {
  const std::string crd = ::testing::TempDir() + "/watch-lines-crd.yaml";
  {
    std::ofstream out(crd);
    out << R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.test}
spec:
  group: example.test
  names: {kind: Widget, listKind: WidgetList, plural: widgets, singular: widget}
  scope: Namespaced
  versions:
    - {name: v1, served: true, storage: true,
       schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}}
    - {name: v1beta1, served: true, storage: false,
       schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}}
)";
  }
  ServerOptions options;
  options.crd_files = {crd};
  DevServer server(options);
  ASSERT_TRUE(server.Start());
  httplib::Client client(server.Url());
  const std::string before = std::to_string(server.store().CurrentResourceVersion());

  json w = Widget("w1");
  w["spec"] = {{"text", "é \"q\" \\ \u2028 <&>"}, {"list", {1, 2.5, nullptr, true}}};
  ASSERT_EQ(client.Post(kWidgets, w.dump(), "application/json")->status, 201);
  ASSERT_EQ(client
                .Patch(std::string(kWidgets) + "/w1", R"({"spec":{"size":7}})",
                       "application/merge-patch+json")
                ->status,
            200);

  for (const std::string version : {"v1", "v1beta1"}) {
    SCOPED_TRACE(version);
    const std::string items = "/apis/example.test/" + version + "/namespaces/default/widgets";
    json now = Body(client.Get(items + "/w1"));
    ASSERT_EQ(now["apiVersion"], "example.test/" + version);
    json added = now;
    added["spec"].erase("size");
    added["metadata"]["resourceVersion"] = std::to_string(std::stoull(before) + 1);
    added["metadata"]["generation"] = 1;

    std::string text;
    auto r = client.Get(items + "?watch=true&timeoutSeconds=10&resourceVersion=" + before,
                        [&text](const char* data, size_t n) {
                          text.append(data, n);
                          return std::count(text.begin(), text.end(), '\n') < 2;
                        });
    auto line = [](const char* type, const json& object) {
      return json{{"type", type}, {"object", object}}.dump(-1, ' ', false,
                                                           json::error_handler_t::replace) +
             "\n";
    };
    EXPECT_EQ(text, line("ADDED", added) + line("MODIFIED", now));
  }
  std::filesystem::remove(crd);
}

// The line of an event as an independent writer makes it: nlohmann's dump of the event
// object, whose keys come out in order.
std::string ExpectedLine(const std::string& type, const json& object) {
  return json{{"type", type}, {"object", object}}.dump(-1, ' ', false,
                                                       json::error_handler_t::replace) +
         "\n";
}

ResourceType TwoVersionWidget() {
  return ResourceType{.group = "example.test",
                      .versions = {"v1", "v1beta1"},
                      .plural = "widgets",
                      .singular = "widget",
                      .kind = "Widget",
                      .list_kind = "WidgetList",
                      .namespaced = true};
}

// A watch stream on a store, without HTTP: its writes collected as they come.
struct StreamUnderTest {
  std::unique_ptr<WatchStream> stream;
  std::vector<std::string> writes;
  httplib::DataSink sink;

  // Provides until `lines` lines came (bounded: each call writes or waits at most 100 ms).
  std::string Read(size_t lines) {
    sink.write = [this](const char* d, size_t n) {
      writes.emplace_back(d, n);
      return true;
    };
    sink.is_writable = [] { return true; };
    sink.done = [] {};
    std::string text;
    for (int i = 0;
         i < 100 && static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) < lines; ++i) {
      size_t before = writes.size();
      if (!stream->Provide(sink)) break;
      for (size_t w = before; w < writes.size(); ++w) text += writes[w];
    }
    return text;
  }
};

class WatchFanOut : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store_.AddType(widget_)); }

  std::unique_ptr<StreamUnderTest> Open(const std::string& version, const OutputMedia& media,
                                        const std::string& labels = "") {
    WatchFilter filter{.type_id = TypeId(widget_), .ns = "default"};
    if (!labels.empty()) filter.labels = *LabelSelector::Parse(labels);
    auto start = store_.BeginWatch(filter, std::to_string(store_.CurrentResourceVersion()));
    EXPECT_TRUE(start);
    auto s = std::make_unique<StreamUnderTest>();
    s->stream = std::make_unique<WatchStream>(
        store_, faults_, stopping_, widget_, version, start->watch, start->position,
        WatchSettings{.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10),
                      .media = media});
    return s;
  }
  // The events of the store from now on, as the history holds them.
  std::shared_ptr<Store::Watch> Probe() {
    return store_
        .BeginWatch({.type_id = TypeId(widget_)}, std::to_string(store_.CurrentResourceVersion()))
        ->watch;
  }
  json Object(const std::string& name, const std::string& app) {
    return {{"apiVersion", "example.test/v1"},
            {"kind", "Widget"},
            {"metadata", {{"name", name}, {"labels", {{"app", app}}}}},
            {"spec", {{"text", "é \"q\" \\ \u2028 <&>"}, {"size", 1}}}};
  }

  ResourceType widget_ = TwoVersionWidget();
  Store store_;
  Faults faults_;
  std::atomic<bool> stopping_{false};
};

// Every watch of one form gets the same bytes, made once per event for all of them; the bytes
// are those the watch line always was, in the storage version, another served version and
// metadata-only, and for a watch whose selector turns a change into ADDED or DELETED. An
// object leaving the selection goes as it was, at the change's version; one asked for in the
// list shape goes whole, in the watch's version.
TEST_F(WatchFanOut, EachFormIsEncodedOnceForEveryWatchOfIt) {
  OutputMedia metadata{.as = "PartialObjectMetadata", .as_api_version = "meta.k8s.io/v1"};
  OutputMedia list_shape{.as = "PartialObjectMetadataList", .as_api_version = "meta.k8s.io/v1"};
  // What a watch sees of each event: its type, and whether the object is the one before.
  struct Seen {
    std::string type;  // "" for nothing
    bool before = false;
  };
  const Seen none, added{"ADDED"}, modified{"MODIFIED"}, deleted{"DELETED"}, left{"DELETED", true};
  struct Form {
    std::string version;
    OutputMedia media;
    std::string labels;
    // Of ADDED (app=a), MODIFIED to app=b, DELETED.
    std::vector<Seen> seen;
  } forms[] = {
      {"v1", {}, "", {added, modified, deleted}},
      {"v1beta1", {}, "", {added, modified, deleted}},
      {"v1", metadata, "", {added, modified, deleted}},
      {"v1", {}, "app=b", {none, added, deleted}},
      {"v1", {}, "app=a", {added, left, none}},
      {"v1", metadata, "app=a", {added, left, none}},
      {"v1beta1", list_shape, "", {added, modified, deleted}},
  };
  constexpr int kWatchesPerForm = 5;
  std::vector<std::vector<std::unique_ptr<StreamUnderTest>>> streams(std::size(forms));
  for (size_t f = 0; f < std::size(forms); ++f) {
    for (int i = 0; i < kWatchesPerForm; ++i)
      streams[f].push_back(Open(forms[f].version, forms[f].media, forms[f].labels));
  }
  auto probe = Probe();

  ASSERT_TRUE(store_.Create(widget_, "v1", "default", Object("w1", "a")));
  ASSERT_TRUE(store_.Patch(widget_, "v1", "default", "w1", PatchType::kMerge,
                           {{"metadata", {{"labels", {{"app", "b"}}}}}}));
  ASSERT_TRUE(store_.Delete(widget_, "v1", "default", "w1", nullptr));
  Store::WatchRead read = store_.NextEvents(
      *probe, std::chrono::steady_clock::now(), [] { return false; }, 10);
  ASSERT_EQ(read.events.size(), 3u);

  for (size_t f = 0; f < std::size(forms); ++f) {
    const Form& form = forms[f];
    SCOPED_TRACE(form.version + " " + form.media.as + " " + form.labels);
    std::string want;
    for (size_t e = 0; e < 3; ++e) {
      const Seen& seen = form.seen[e];
      if (seen.type.empty()) continue;
      const Event& event = *read.events[e].event;
      json object = seen.before ? event.previous : event.object;
      if (seen.before) {
        object["metadata"]["resourceVersion"] = std::to_string(event.resource_version);
      }
      if (form.media.as == "PartialObjectMetadata") {
        object = {{"kind", "PartialObjectMetadata"},
                  {"apiVersion", "meta.k8s.io/v1"},
                  {"metadata", object["metadata"]}};
      } else {
        object["apiVersion"] = "example.test/" + form.version;
      }
      want += ExpectedLine(seen.type, object);
    }
    size_t lines = std::count(want.begin(), want.end(), '\n');
    for (auto& s : streams[f]) EXPECT_EQ(s->Read(lines), want);
  }
  // Per event one line for each form and each type it went out as, however many watches
  // sent it; the list shape is the whole object's form.
  EXPECT_EQ(read.events[0].event->encoded.Made(), 3u);
  // MODIFIED thrice, ADDED once, and the object before it twice.
  EXPECT_EQ(read.events[1].event->encoded.Made(), 6u);
  EXPECT_EQ(read.events[2].event->encoded.Made(), 3u);
}

TEST_F(WatchFanOut, WatchesThatAskAtOnceShareOneEncoding) {
  auto probe = Probe();
  ASSERT_TRUE(store_.Create(widget_, "v1", "default", Object("w1", "a")));
  Store::WatchRead read =
      store_.NextEvents(*probe, std::chrono::steady_clock::now(), [] { return false; });
  ASSERT_EQ(read.events.size(), 1u);
  const Event& event = *read.events[0].event;

  WatchForm form(widget_, "v1", {});
  constexpr int kThreads = 16;
  std::vector<EventEncodings::Bytes> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      got[i] = form.Line("ADDED", event);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& bytes : got) EXPECT_EQ(bytes.get(), got[0].get());
  EXPECT_EQ(*got[0], ExpectedLine("ADDED", event.object));
  EXPECT_EQ(event.encoded.Made(), 1u);
}

// A watch that is behind writes what waits for it at once, in order; one that keeps up
// writes each event as it comes.
TEST_F(WatchFanOut, AWatchBehindSendsItsEventsInOneWrite) {
  auto s = Open("v1", {});
  for (const char* name : {"a", "b", "c", "d", "e"})
    ASSERT_TRUE(store_.Create(widget_, "v1", "default", Object(name, "x")));
  std::string text = s->Read(5);
  ASSERT_EQ(s->writes.size(), 1u);
  std::vector<std::string> names;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    json line = json::parse(text.substr(at, nl - at));
    EXPECT_EQ(line["type"], "ADDED");
    names.push_back(line["object"]["metadata"]["name"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  s->writes.clear();
  ASSERT_TRUE(store_.Create(widget_, "v1", "default", Object("f", "x")));
  json next = json::parse(s->Read(1));
  EXPECT_EQ(s->writes.size(), 1u);
  EXPECT_EQ(next["object"]["metadata"]["name"], "f");
}

}  // namespace
}  // namespace trelvix::devserver
