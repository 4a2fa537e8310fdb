/*
 * Runs the REST client against an HTTP server inside the test process and checks both sides of the
 * exchange. A test usually registers its routes on server_, then calls Connect(), which starts the
 * server and returns a connection whose metrics and retry waits land in the fixture. A hook
 * records requests before their answers go out, and Seen() hands the records back, so a test can
 * compare the returned result with what was sent. Server threads and the test thread share the
 * fixture, with mu_ guarding the writes. The query encoders are tested at the end without a
 * server.
 */
#include "platform/kube/client/rest_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/kube/api_errors.h"
#include "platform/kube/client/test_util.h"

namespace trelvix::kube::client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestServer;

// The raw literals join into one JSON text; the backslashes before the inner quotes belong to the
// JSON, so the decoded message reads: pods "gone" not found.
constexpr char kNotFound[] =
    R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"pods \"gone\" not found",)"
    R"("reason":"NotFound","details":{"name":"gone","kind":"pods"},"code":404})";

// The two resources cover both path roots: an empty group gives /api/v1/..., a named one
// /apis/example.io/v1/....
const kube::GroupVersionResource kPods{"", "v1", "pods"};
const kube::GroupVersionResource kThings{"example.io", "v1", "things"};

// SetUp fills this by position, and as the fields are all strings, a changed order would still
// compile but mix up the values.
struct Recorded {
  std::string method, path, query, body, content_type, auth, agent;
};

class RESTClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Recorded before the answer is written, so the order is the client's even when two
    // requests arrive on different connections (a logger runs after the answer is sent,
    // and two server threads could log out of order).
    server_.http().set_post_routing_handler([this](const httplib::Request& req,
                                                   httplib::Response&) {
      // Handlers run on the server's threads, so the append needs the lock that Seen() waits with.
      std::lock_guard lock(mu_);
      std::string query;
      // Rebuilt from the parsed parameters: values are already decoded, and their order need not
      // be the one sent. Tests of the exact encoding therefore call ListQuery and WriteQuery
      // directly.
      for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
      seen_.push_back({req.method, req.path, query, req.body, req.get_header_value("Content-Type"),
                       req.get_header_value("Authorization"), req.get_header_value("User-Agent")});
      logged_.notify_all();
    });
  }

  // Handlers write into the fixture: stop them before its members go.
  void TearDown() override { server_.Stop(); }

  // Call this after the routes are registered, since it starts the server. It always installs its
  // own metrics hook, but keeps a sleep function supplied by the test.
  std::shared_ptr<Connection> Connect(ConnectionOptions options = {}) {
    server_.Start();
    RESTConfig cfg;
    cfg.host = server_.Url();
    cfg.bearer_token = "tok";
    options.metrics = [this](std::string_view code, std::string_view method,
                             std::string_view host) {
      std::lock_guard lock(mu_);
      metrics_.push_back(fmt::format("{} {} {}", code, method, host));
    };
    if (!options.sleep) {
      // Stands in for the real wait: it notes the requested duration and returns true, meaning the
      // wait ran its course, so retry tests take no real time.
      options.sleep = [this](std::chrono::milliseconds d, std::stop_token) {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
        return true;
      };
    }
    auto conn = Connection::New(cfg, options);
    EXPECT_TRUE(conn) << conn.error().What();
    return *conn;
  }

  // Waits for the logger's `want`-th request. The bound only keeps a broken test from hanging;
  // a loaded machine may take its time.
  std::vector<Recorded> Seen(size_t want = 0) {
    // The predicate is checked before waiting, so with the default want of 0 this returns at once
    // with a copy of what has been recorded so far.
    std::unique_lock lock(mu_);
    logged_.wait_for(lock, std::chrono::seconds(60), [&] { return seen_.size() >= want; });
    return seen_;
  }

  // Declared first and so destroyed last, after the mutex and vectors its handlers write to; that
  // is why TearDown has to stop it explicitly.
  TestServer server_;
  std::mutex mu_;
  std::condition_variable logged_;
  std::vector<Recorded> seen_;
  std::vector<std::string> metrics_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Sends six requests in a fixed order, and the indexes into seen below follow it: 0 GET, 1 POST, 2
// PUT, 3 PATCH, 4 DELETE with a body, 5 DELETE without. Adding a call in between shifts them.
TEST_F(RESTClientTest, CrudRequestsAndBodies) {
  auto& http = server_.http();
  http.Get("/api/v1/namespaces/default/pods/p1", [](const auto&, auto& res) {
    res.set_content(R"({"metadata":{"name":"p1"}})", "application/json");
  });
  // Echoes the body, so comparing the result of Create with obj covers both the encoding of the
  // request and the decoding of the answer.
  http.Post("/apis/example.io/v1/namespaces/ns/things", [](const auto& req, auto& res) {
    res.status = 201;
    res.set_content(req.body, "application/json");
  });
  // The route exists only with the /status suffix, so the update succeeds only if Subresource adds
  // it after the object's name.
  http.Put("/apis/example.io/v1/namespaces/ns/things/t1/status",
           [](const auto& req, auto& res) { res.set_content(req.body, "application/json"); });
  http.Patch("/apis/example.io/v1/namespaces/ns/things/t1", [](const auto&, auto& res) {
    res.set_content(R"({"patched":true})", "application/json");
  });
  http.Delete("/apis/example.io/v1/namespaces/ns/things/t1", [](const auto&, auto& res) {
    res.set_content(R"({"kind":"Status","status":"Success"})", "application/json");
  });
  auto conn = Connect();
  RESTClient pods(conn, kPods), things(conn, kThings);

  auto got = pods.Get("default", "p1");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ((*got)["metadata"]["name"], "p1");

  nlohmann::json obj = {{"metadata", {{"name", "t1"}}}, {"spec", {{"x", 1}}}};
  EXPECT_EQ(things.Create("ns", obj, {.dry_run = {"All"}}).value(), obj);
  EXPECT_EQ(things.Subresource("status").Update("ns", obj).value(), obj);
  EXPECT_EQ(things.Patch("ns", "t1", {{"spec", {{"x", 2}}}}).value()["patched"], true);
  EXPECT_TRUE(things.Delete("ns", "t1", nlohmann::json{{"propagationPolicy", "Foreground"}}));
  EXPECT_TRUE(things.Delete("ns", "t1"));

  auto seen = Seen(6);
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].auth, "Bearer tok");
  EXPECT_THAT(seen[0].agent, StartsWith("trelvix/"));
  EXPECT_EQ(seen[1].query, "dryRun=All");
  EXPECT_EQ(nlohmann::json::parse(seen[1].body), obj);
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[2].method, "PUT");
  EXPECT_EQ(seen[3].content_type, "application/merge-patch+json");
  EXPECT_EQ(nlohmann::json::parse(seen[3].body), (nlohmann::json{{"spec", {{"x", 2}}}}));
  EXPECT_EQ(nlohmann::json::parse(seen[4].body)["propagationPolicy"], "Foreground");
  EXPECT_EQ(seen[5].body, "");
  // The host part carries the port, which can differ between runs, so the match stops at the
  // colon.
  EXPECT_THAT(metrics_[0], HasSubstr("200 GET 127.0.0.1:"));
  EXPECT_THAT(metrics_[1], StartsWith("201 POST"));
}

// A list page of megabytes is received into a buffer of its own; it must arrive whole, byte
// for byte, from a body sent in one piece and from one sent in chunks.
TEST_F(RESTClientTest, LargeBodiesArriveWhole) {
  std::string body;
  // Appends growing multiples of 7919 until the text reaches 3 MiB (3145728 bytes). As no number
  // repeats, a lost, doubled or swapped piece changes the content even where the size stays the
  // same.
  for (long i = 0; body.size() < (size_t{3} << 20); ++i) body += std::to_string(i * 7919) + ',';
  server_.http().Get("/apis/example.io/v1/things", [&](const httplib::Request& req, auto& res) {
    if (!req.has_param("chunked")) {
      res.set_content(body, "application/json");
      return;
    }
    // The provider is called repeatedly with the offset reached so far and writes at most 100000
    // bytes each time, so the body takes 32 pieces before done() ends it.
    res.set_chunked_content_provider("application/json", [&](size_t at, httplib::DataSink& sink) {
      if (at >= body.size()) {
        sink.done();
      } else {
        sink.write(body.data() + at, std::min<size_t>(body.size() - at, 100000));
      }
      return true;
    });
  });
  auto conn = Connect();
  for (const char* path : {"/apis/example.io/v1/things", "/apis/example.io/v1/things?chunked=1"}) {
    // Goes straight to the connection, because the path has to carry a query that RESTClient has
    // no option for.
    auto got = conn->Do({.method = "GET", .path = path}, std::stop_token());
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->body.size(), body.size()) << path;
    // Compares inside EXPECT_TRUE, as EXPECT_EQ would print both multi-megabyte strings on a
    // mismatch.
    EXPECT_TRUE(got->body == body) << path;
  }
}

// Covers errors described by a Status body (404 and 409) and one with a plain text body, where
// only the HTTP code 500 is left to classify by.
TEST_F(RESTClientTest, StatusErrorsAreClassified) {
  auto& http = server_.http();
  http.Get("/api/v1/namespaces/default/pods/gone", [](const auto&, auto& res) {
    res.status = 404;
    res.set_content(kNotFound, "application/json");
  });
  http.Put("/api/v1/namespaces/default/pods/p", [](const auto&, auto& res) {
    res.status = 409;
    res.set_content(R"({"kind":"Status","status":"Failure","reason":"Conflict","code":409,)"
                    R"("message":"the object has been modified"})",
                    "application/json");
  });
  http.Get("/api/v1/namespaces/default/pods/broken", [](const auto&, auto& res) {
    res.status = 500;  // no Retry-After: not retried
    res.set_content("boom", "text/plain");
  });
  auto conn = Connect();
  RESTClient pods(conn, kPods);

  auto nf = pods.Get("default", "gone");
  ASSERT_FALSE(nf);
  EXPECT_TRUE(kube::IsNotFound(nf.error()));
  EXPECT_EQ(nf.error().What(), "pods \"gone\" not found");

  auto conflict = pods.Update("default", {{"metadata", {{"name", "p"}}}});
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(kube::IsConflict(conflict.error()));

  auto internal = pods.Get("default", "broken");
  ASSERT_FALSE(internal);
  EXPECT_TRUE(kube::IsInternalError(internal.error()));
  EXPECT_EQ(Seen(3).size(), 3u);
  // No recorded wait confirms that the 500 was returned on its first attempt.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(RESTClientTest, RetriesHonourRetryAfterWithinBounds) {
  std::atomic<int> calls{0};
  server_.http().Get("/api/v1/namespaces/ns/pods/flaky", [&](const auto&, auto& res) {
    // The first call answers 429 with a wait of 3 seconds, the second 503 with 1000 seconds, and
    // the third succeeds. Reading calls again below is steady because the client sends its next
    // attempt only after this answer.
    if (++calls <= 2) {
      res.status = calls == 1 ? 429 : 503;
      res.set_header("Retry-After", calls == 1 ? "3" : "1000");
      res.set_content(R"({"kind":"Status","reason":"TooManyRequests","code":429})",
                      "application/json");
      return;
    }
    res.set_content(R"({"ok":1})", "application/json");
  });
  server_.http().Get("/api/v1/namespaces/ns/pods/down", [&](const auto&, auto& res) {
    res.status = 503;
    res.set_header("Retry-After", "1");
    res.set_content("unavailable", "text/plain");
  });
  // The 10 second bound is what turns the second answer's 1000 seconds into the 10 expected below,
  // while the 3 seconds of the first pass unchanged.
  auto conn = Connect({.max_retries = 3, .max_retry_wait = std::chrono::seconds(10)});
  RESTClient pods(conn, kPods);

  auto ok = pods.Get("ns", "flaky");
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_THAT(sleeps_, ElementsAre(std::chrono::seconds(3), std::chrono::seconds(10)));
  // Metrics are reported per attempt, not per Get: one call leaves three entries here.
  EXPECT_THAT(std::vector(metrics_.begin(), metrics_.begin() + 3),
              ElementsAre(StartsWith("429 GET"), StartsWith("503 GET"), StartsWith("200 GET")));

  // The waits of the first call would otherwise count towards the three expected from the second.
  sleeps_.clear();
  auto down = pods.Get("ns", "down");
  ASSERT_FALSE(down);
  EXPECT_TRUE(kube::IsServiceUnavailable(down.error()));
  EXPECT_EQ(sleeps_.size(), 3u);  // max_retries waits, then the last answer is returned
  server_.Stop();
}

TEST_F(RESTClientTest, StopEndsRetryWait) {
  server_.http().Get("/api/v1/namespaces/ns/pods/busy", [](const auto&, auto& res) {
    res.status = 429;
    res.set_header("Retry-After", "5");
  });
  std::stop_source stop;
  // Plays a stop that arrives in the middle of a wait: it requests the stop and returns false for
  // an unfinished wait. The call must then report the cancellation, not the 429 that led to the
  // wait.
  auto conn = Connect({.sleep = [&](std::chrono::milliseconds, std::stop_token) {
    stop.request_stop();
    return false;
  }});
  auto got = RESTClient(conn, kPods).Get("ns", "busy", {}, stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCancelled()));
}

TEST_F(RESTClientTest, ListAllFollowsContinueAndSelectorsAreEncoded) {
  std::atomic<bool> expire_once{false};
  server_.http().Get("/apis/example.io/v1/things", [&](const httplib::Request& req, auto& res) {
    std::string cont = req.get_param_value("continue");
    if (cont == "p3" && expire_once.exchange(false)) {
      res.status = 410;
      res.set_content(R"({"kind":"Status","reason":"Expired","code":410,"message":"too old"})",
                      "application/json");
      return;
    }
    // A token is "p" followed by the index of the next item, so "p2" resumes at item 2. Without a
    // limit, 100 exceeds the five items and the whole list is sent.
    int start = cont.empty() ? 0 : cont[1] - '0';
    int limit = req.has_param("limit") ? std::stoi(req.get_param_value("limit")) : 100;
    nlohmann::json list = {{"kind", "ThingList"}, {"metadata", {{"resourceVersion", "7"}}}};
    list["items"] = nlohmann::json::array();
    for (int i = start; i < 5 && i < start + limit; ++i) list["items"].push_back({{"n", i}});
    // With a limit of 2 the first page sets "p2" and the second "p4"; the third starts at 4, and
    // as 4 + 2 is not below 5 it carries no token, which ends the paging.
    if (start + limit < 5) list["metadata"]["continue"] = "p" + std::to_string(start + limit);
    list["labels"] = req.get_param_value("labelSelector");
    res.set_content(list.dump(), "application/json");
  });
  auto conn = Connect();
  RESTClient things(conn, kThings);
  // The limit sets the page size, not the total: ListAll still returns all five items, in three
  // requests.
  ListOptions opts{.label_selector = "app in (a,b),tier!=db", .limit = 2};

  auto all = things.ListAll("", opts);
  ASSERT_TRUE(all) << all.error().What();
  ASSERT_EQ((*all)["items"].size(), 5u);
  EXPECT_EQ((*all)["items"][4]["n"], 4);
  EXPECT_FALSE((*all)["metadata"].contains("continue"));
  // The server echoes the selector it decoded, so equality shows that spaces, commas, brackets and
  // "!=" survive the trip through the URL.
  EXPECT_EQ((*all)["labels"], "app in (a,b),tier!=db");
  auto seen = Seen(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[1].query, HasSubstr("continue=p2"));
  EXPECT_THAT(seen[1].query, HasSubstr("limit=2"));

  // An expired continue token restarts with one full list.
  expire_once = true;
  auto again = things.ListAll("", opts);
  EXPECT_TRUE(again) << again.error().What();
  if (again) {
    EXPECT_EQ((*again)["items"].size(), 5u);
  }
  server_.Stop();
}

TEST_F(RESTClientTest, NamesThatWouldChangeThePathAreRefused) {
  auto conn = Connect();
  RESTClient pods(conn, kPods);
  // Each of these could address something else once placed in a path: dot segments climb or
  // vanish, "/" adds a segment, and %2F may be decoded into one.
  for (const char* name : {"..", "a/b", "x%2Fy", "."}) {
    auto got = pods.Get("ns", name);
    EXPECT_FALSE(got) << name;
  }
  EXPECT_FALSE(pods.Get("../kube-system", "p"));
  // Update takes the name from metadata.name, which this object lacks, so there is no path to send
  // it to.
  EXPECT_FALSE(pods.Update("ns", {{"metadata", {{"namespace", "ns"}}}}));
  // No waiting is needed: a request is recorded before its answer, so one that had been sent would
  // already show here.
  EXPECT_TRUE(Seen().empty());
  EXPECT_EQ(pods.Path("", "").value(), "/api/v1/pods");
  EXPECT_EQ(RESTClient(conn, kThings).Subresource("status").Path("n", "x").value(),
            "/apis/example.io/v1/namespaces/n/things/x/status");
}

TEST_F(RESTClientTest, TimeoutAndStopEndASlowRequest) {
  std::atomic<bool> release{false};
  server_.http().Get("/api/v1/namespaces/ns/pods/slow", [&](const auto&, auto& res) {
    // Holds the answer back for up to 5 seconds (500 steps of 10 ms), far beyond the 200 ms
    // timeout, unless release ends the loop early.
    for (int i = 0; i < 500 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("{}", "application/json");
  });
  auto conn = Connect({.default_timeout = std::chrono::milliseconds(200)});
  RESTClient pods(conn, kPods);
  auto timed_out = pods.Get("ns", "slow");
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().What(), HasSubstr("GET"));
  // A request that got no HTTP answer is counted with "<error>" in place of the status code.
  EXPECT_EQ(metrics_.back().substr(0, 7), "<error>");

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // Its own 30 second timeout replaces the 200 ms default, so the stop requested after about 50 ms
  // is what ends this request.
  HttpRequest req{.path = "/api/v1/namespaces/ns/pods/slow", .timeout = std::chrono::seconds(30)};
  auto cancelled = conn->Do(req, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCancelled()));
  // Lets handlers still in their loop finish now instead of using up their 5 seconds.
  release = true;
  server_.Stop();  // the handlers use this test's locals
}

TEST_F(RESTClientTest, TransportFailureIsAnError) {
  // New succeeds although nothing is expected to listen on port 1, so the failure appears only
  // with the first request, whose error names the verb and the full URL.
  auto conn = Connection::New({.host = "http://127.0.0.1:1"});
  ASSERT_TRUE(conn);
  auto got = RESTClient(*conn, kPods).Get("ns", "p");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().What(), HasSubstr("GET http://127.0.0.1:1/api/v1/namespaces/ns/pods/p"));
}

// Pins the exact text: a space becomes %20 rather than "+", and a literal "+" becomes %2B, so the
// two cannot be confused.
TEST(QueryTest, Encoding) {
  EXPECT_EQ(
      ListQuery({.label_selector = "a=b,c in (d)",
                 .resource_version = "10",
                 .limit = 5,
                 .continue_token = "x+y/z"},
                false),
      "?labelSelector=a%3Db%2Cc%20in%20%28d%29&resourceVersion=10&limit=5&continue=x%2By%2Fz");
  // The watch form leaves out the limit of 5 set here and adds watch=true.
  EXPECT_EQ(ListQuery({.field_selector = "metadata.name=a",
                       .resource_version = "3",
                       .limit = 5,
                       .timeout_seconds = 30,
                       .allow_watch_bookmarks = true},
                      true),
            "?watch=true&fieldSelector=metadata.name%3Da&resourceVersion=3&timeoutSeconds=30&"
            "allowWatchBookmarks=true");
  // With nothing set there is not even a "?", so the result can be appended to a path as it is.
  EXPECT_EQ(ListQuery({}, false), "");
  EXPECT_EQ(WriteQuery({.dry_run = {"All"}, .field_manager = "trelvix"}),
            "?dryRun=All&fieldManager=trelvix");
}

}  // namespace
}  // namespace trelvix::kube::client
