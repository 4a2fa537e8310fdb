/*
 * Checks watch decoding at two levels. The decoder tests feed byte chunks straight to
 * WatchDecoder, while the WatchStreamTest fixture runs a loopback HTTP server and goes through
 * RESTClient::Watch. There a test first registers its handler, directly or with Script(), then
 * calls Client(), which starts the server, and then reads what Watch() gives back. The handler
 * runs on a server thread, so state it captures by reference must outlive the server's work.
 */
#include "platform/kube/client/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kube/api_errors.h"
#include "platform/kube/client/rest_client.h"
#include "platform/kube/client/test_util.h"

namespace trelvix::kube::client {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::TestServer;

// Decodes `chunks` fed one after another; the types seen, then "error: ..." if one came.
std::vector<std::string> Decode(const std::vector<std::string>& chunks, size_t max = 1 << 20) {
  WatchDecoder d(max);
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    d.Feed(c);
    // One chunk can complete several events, so Next() is called until it asks for more bytes.
    for (;;) {
      auto ev = d.Next();
      if (!ev) {
        out.push_back("error: " + ev.error().What());
        return out;
      }
      if (!*ev) break;
      out.push_back((*ev)->type);
    }
  }
  return out;
}

TEST(WatchDecoderTest, Lines) {
  const std::string a = R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})";
  // The raw literal holds a backslash and an n inside a JSON string, not a newline byte, so the
  // decoder must not cut the event there.
  const std::string m = R"({"type":"MODIFIED","object":{"x":"with \n escaped newline"}})";
  std::vector<std::string> bytes;
  for (char c : a + "\n" + m + "\n") bytes.emplace_back(1, c);
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"two in one chunk", {a + "\n" + m + "\n"}, {"ADDED", "MODIFIED"}},
      {"split inside events",
       {a.substr(0, 10), a.substr(10) + "\n" + m.substr(0, 5), m.substr(5) + "\n"},
       {"ADDED", "MODIFIED"}},
      {"byte by byte", bytes, {"ADDED", "MODIFIED"}},
      {"blank lines and CRLF", {"\r\n\n" + a + "\r\n", "\n"}, {"ADDED"}},
      {"incomplete waits", {a}, {}},
      {"not JSON", {"hello\n"}, {"error: watch event is not a JSON object"}},
      {"no type",
       {R"({"object":{}})"
        "\n"},
       {"error: watch event has no type"}},
      {"no object",
       {a + "\n", R"({"type":"ADDED"})"
                  "\n"},
       {"ADDED", "error: watch event ADDED has no object"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Decode(c.chunks), ElementsAreArray(c.want));
  }
  // 64 bytes without a newline exceed the 16-byte limit, so the decoder gives up and doesn't wait
  // for the line's end.
  EXPECT_THAT(Decode({std::string(64, 'x')}, 16), ElementsAre(HasSubstr("larger than 16 bytes")));
}

TEST(WatchEventTest, ErrorEventCarriesStatus) {
  // The second literal uses the delimiter j because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw literal early.
  WatchEvent ev{"ERROR", R"({"kind":"Status","status":"Failure","reason":"Expired","code":410,)"
                         R"j("message":"too old resource version: 1 (5)"})j"};
  auto err = ev.AsError();
  ASSERT_TRUE(err);
  EXPECT_TRUE(kube::IsResourceExpired(*err));
  EXPECT_EQ(err->What(), "too old resource version: 1 (5)");
  EXPECT_FALSE((WatchEvent{"ADDED", "{}"}.AsError()));
}

const kube::GroupVersionResource kThings{"example.io", "v1", "things"};
constexpr char kPath[] = "/apis/example.io/v1/namespaces/ns/things";

// nlohmann::json sorts keys, so object comes before type on the wire; the decoder must accept
// either order.
std::string Event(const std::string& type, const std::string& name) {
  return nlohmann::json{{"type", type}, {"object", {{"metadata", {{"name", name}}}}}}.dump() + "\n";
}

class WatchStreamTest : public ::testing::Test {
 protected:
  // Serves the watch as chunks; an empty chunk in the script means "pause 20ms".
  void Script(std::vector<std::string> chunks, bool abort_at_end = false) {
    server_.http().Get(
        kPath, [this, chunks, abort_at_end](const httplib::Request& req, httplib::Response& res) {
          query_ = req.params;
          // The counter is shared because the provider is called again for each chunk and is held
          // in a copyable std::function; copies must advance the same step.
          auto step = std::make_shared<size_t>(0);
          res.set_chunked_content_provider(
              "application/json", [chunks, step, abort_at_end](size_t, httplib::DataSink& sink) {
                if (*step == chunks.size()) {
                  // Returning false drops the connection without the final chunk, while done()
                  // ends the body properly.
                  if (abort_at_end) return false;
                  sink.done();
                  return true;
                }
                const std::string& c = chunks[(*step)++];
                if (c.empty()) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                } else {
                  sink.write(c.data(), c.size());
                }
                return true;
              });
        });
  }

  // Starts the server, so handlers must be registered before this call, and a test calls it once.
  RESTClient Client() {
    server_.Start();
    RESTConfig cfg;
    cfg.host = server_.Url();
    return RESTClient(Connection::New(cfg).value(), kThings);
  }

  // Names of the events until the end; "error" when the stream failed.
  std::vector<std::string> Drain(WatchStream& s) {
    std::vector<std::string> out;
    for (;;) {
      auto ev = s.Next();
      if (!ev) {
        out.push_back("error");
        return out;
      }
      if (!*ev) return out;
      out.push_back((*ev)->type + " " + nlohmann::json::parse((*ev)->object)["metadata"]["name"].get<std::string>());
    }
  }

  void TearDown() override { server_.Stop(); }

  TestServer server_;
  // Written by the handler on a server thread; the test reads it after the stream is drained.
  std::multimap<std::string, std::string> query_;
};

TEST_F(WatchStreamTest, EventsSplitAcrossChunks) {
  std::string a = Event("ADDED", "a"), b = Event("MODIFIED", "b"), c = Event("DELETED", "c");
  // The first chunk is cut after 7 bytes, inside the object key. The next non-empty one holds the
  // rest of a, all of b and 3 bytes of c, so it completes two events and leaves a third open. The
  // empty strings pause the server, which makes it likelier that the client reads the pieces
  // separately.
  Script({a.substr(0, 7), "", a.substr(7) + b + c.substr(0, 3), "", c.substr(3)});
  auto client = Client();
  auto stream = client.Watch(
      "ns", {.resource_version = "41", .timeout_seconds = 300, .allow_watch_bookmarks = true});
  ASSERT_TRUE(stream) << stream.error().What();
  EXPECT_THAT(Drain(*stream), ElementsAre("ADDED a", "MODIFIED b", "DELETED c"));
  EXPECT_EQ(query_.find("watch")->second, "true");
  EXPECT_EQ(query_.find("resourceVersion")->second, "41");
  EXPECT_EQ(query_.find("timeoutSeconds")->second, "300");
  EXPECT_EQ(query_.find("allowWatchBookmarks")->second, "true");
}

TEST_F(WatchStreamTest, CutMidEventIsAnError) {
  std::string a = Event("ADDED", "a"), b = Event("MODIFIED", "b");
  // The body ends with a proper last chunk after 27 of b's 55 bytes, so the transfer itself
  // succeeds and the decoder has to find the cut.
  Script({a, b.substr(0, b.size() / 2)});
  auto stream = Client().Watch("ns");
  ASSERT_TRUE(stream);
  EXPECT_THAT(Drain(*stream), ElementsAre("ADDED a", "error"));
}

TEST_F(WatchStreamTest, DroppedConnectionIsAnError) {
  Script({Event("ADDED", "a"), "", Event("ADDED", "b").substr(0, 5), ""}, /*abort_at_end=*/true);
  auto stream = Client().Watch("ns");
  ASSERT_TRUE(stream) << stream.error().What();
  EXPECT_THAT(Drain(*stream), ElementsAre("ADDED a", "error"));
}

TEST_F(WatchStreamTest, StopCancelsBlockedRead) {
  std::atomic<bool> release{false};
  server_.http().Get(kPath, [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      std::string a = Event("ADDED", "a");
      sink.write(a.data(), a.size());
      // Holds the response open with no more data, so the client's second read blocks until
      // release is set or the client goes away.
      while (!release && sink.is_writable())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sink.done();
      return true;
    });
  });
  auto stream = Client().Watch("ns");
  ASSERT_TRUE(stream);
  std::stop_source stop;
  ASSERT_TRUE(stream->Next(stop.get_token()).value());
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto blocked = stream->Next(stop.get_token());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrCancelled()));
  // Set before Stop() so the handler's loop ends and the join in Stop() isn't held up by it.
  release = true;
  server_.Stop();  // the handler uses this test's locals
}

TEST_F(WatchStreamTest, RefusedWatchIsAStatusError) {
  server_.http().Get(kPath, [](const httplib::Request&, httplib::Response& res) {
    res.status = 410;
    res.set_content(
        R"({"kind":"Status","status":"Failure","reason":"Expired","code":410,"message":"gone"})",
        "application/json");
  });
  // A refusal shows up as an error from Watch() itself, before there is a stream to read.
  auto stream = Client().Watch("ns", {.resource_version = "1"});
  ASSERT_FALSE(stream);
  EXPECT_TRUE(kube::IsResourceExpired(stream.error()));
}

TEST_F(WatchStreamTest, CallbackFormStopsWhenAsked) {
  Script({Event("ADDED", "a"), Event("ADDED", "b"), Event("ADDED", "c")});
  std::vector<std::string> seen;
  // Returning false after b, when seen.size() is 2, ends the watch early; that counts as success,
  // and c must not be delivered.
  auto st = Client().Watch("ns", {}, {}, [&](const WatchEvent& ev) {
    seen.push_back(nlohmann::json::parse(ev.object)["metadata"]["name"]);
    return seen.size() < 2;
  });
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_THAT(seen, ElementsAre("a", "b"));
}

}  // namespace
}  // namespace trelvix::kube::client
