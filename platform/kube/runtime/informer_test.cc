/*
 * Plays scripted list and watch replies from a FakeApi to a real Informer and compares what is
 * left behind: store contents, queued keys, waits, requests and log records. Replies are pushed
 * before the informer's thread starts. The test then blocks in WaitIdle until the script has
 * played out, and leaving the inner block stops and joins the thread, so the checks that follow
 * read settled state. Time comes from a FakeClock shared by the informer and the fake server,
 * which lets minutes of back-off pass without real waiting. Most fault cases are rows of one
 * table; log wording, log rate and stopping have tests of their own.
 */
#include "platform/kube/runtime/informer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/kube/runtime/controller.h"
#include "platform/kube/runtime/testing/fake_api.h"
#include "platform/log/logger.h"

namespace trelvix::kube::runtime {
namespace {

using namespace std::chrono_literals;
using testing::Bookmark;
using testing::Ev;
using testing::FakeApi;
using testing::Obj;
using testing::Page;
using testing::StatusError;
using testing::Step;

// The decoded form of a test object. It keeps its own resource version so that a check on the
// store can tell which version the decoded object was built from.
struct Thing {
  std::string name;
  std::string rv;
  int replicas = 0;
};

// Fails on the mere presence of spec.broken, whatever its value, which is how a row makes an
// undecodable object. Since j is const, operator[] cannot add a missing key, so test objects must
// carry metadata.name, metadata.resourceVersion and spec.
Result<Thing> DecodeThing(std::string_view text) {
  const auto j = nlohmann::json::parse(text);
  if (j.contains("spec") && j["spec"].contains("broken")) return Fail("cannot decode");
  Thing t;
  t.name = j["metadata"]["name"].get<std::string>();
  t.rv = j["metadata"]["resourceVersion"].get<std::string>();
  t.replicas = j["spec"].value("replicas", 0);
  return t;
}

// One row of the fault table: the replies to play, then the state expected once they are used up.
// One further watch then hangs, so watch_from has one entry more than watches.
struct Scenario {
  std::string name;
  std::vector<Result<nlohmann::json>> lists;
  std::vector<testing::WatchReply> watches;
  // What the cache ends up holding: key -> resource version.
  std::map<std::string, std::string> cache;
  // Keys the queue ends up holding.
  std::set<std::string> queued;
  // The informer's waits in order, as the clock recorded them. Quiet time on a stream is not among
  // them: slow_stream_is_kept is silent for 4 minutes twice and expects no sleeps.
  std::vector<Duration> sleeps;
  // Counts requests rather than complete lists: a list in two pages counts as 2.
  size_t list_calls;
  // Resource version each watch started from, in order (the final, hanging one included).
  std::vector<std::string> watch_from;
};

// Built from a message alone, with no status code, as when no HTTP reply came back at all.
Error ConnectionRefused() { return Error("Failed to connect to 127.0.0.1 port 6443: Connection refused"); }
// A failed list reply.
std::unexpected<Error> Down() { return std::unexpected(ConnectionRefused()); }
// A scripted list is a Result, so its error has to be wrapped as unexpected; a scripted watch
// takes the Error as it is.
std::unexpected<Error> ListFails(Error e) { return std::unexpected(std::move(e)); }

// A spec nested deeper than the JSON reader's bound, which the API server accepts.
nlohmann::json Deep(int levels) {
  // Each pass wraps the value in one more array, so Deep(2) holds [[1]]. Moving v keeps a pass
  // from copying the whole nest built so far.
  nlohmann::json v = 1;
  for (int i = 0; i < levels; ++i) v = nlohmann::json::array({std::move(v)});
  return {{"deep", std::move(v)}};
}

// Rows are filled by position, so a new Scenario field in the middle shifts the values of every
// row. Versions are compared as text and need not rise: in restarted_mid_watch the list ends at
// 12, the stream then adds b at 11, and the next watches start from 11 because the last event
// decides.
std::vector<Scenario> Scenarios() {
  auto a1 = Obj("ns", "a", "10");
  auto b1 = Obj("ns", "b", "11");
  // The stream rows rest on the default idle limit, 30 s past a requested timeout of 300 to 600 s,
  // so 330 to 630 s. Gaps of 4 minutes (240 s) stay below the shortest limit and the stream is
  // kept; 11 minutes (660 s) exceeds the longest, so the stream is dropped and watched again from
  // bookmark 15 without a wait.
  return {
      {"api_down_at_start",
       {Down(), Down(), Down(), Page({a1}, "12")},
       {},
       {{"ns/a", "10"}},
       {"ns/a"},
       {800ms, 1600ms, 3200ms},
       4,
       {"12"}},
      {"list_pages_follow_continue",
       {Page({a1}, "12", "tok"), Page({b1}, "12")},
       {},
       {{"ns/a", "10"}, {"ns/b", "11"}},
       {"ns/a", "ns/b"},
       {},
       2,
       {"12"}},
      {"restarted_mid_watch",
       {Page({a1}, "12")},
       {std::vector<Step>{Ev(EventType::kAdded, b1), Step{Step::Cut{}}}, ConnectionRefused(), ConnectionRefused(),
        std::vector<Step>{Ev(EventType::kModified, Obj("ns", "a", "20")), Step{Step::End{}}}},
       {{"ns/a", "20"}, {"ns/b", "11"}},
       {"ns/a", "ns/b"},
       // The first stream delivered, so its break starts the back-off over.
       {800ms, 1600ms, 3200ms},
       1,
       {"12", "11", "11", "11", "20"}},
      {"stream_cut_mid_event_rewatches_without_relist",
       {Page({a1, b1}, "12")},
       {std::vector<Step>{Step{Step::Cut{}}}},
       {{"ns/a", "10"}, {"ns/b", "11"}},
       {"ns/a", "ns/b"},
       {800ms},
       1,
       {"12", "12"}},
      {"gone_on_watch_relists_and_reports_deletions",
       {Page({a1, b1}, "12"), Page({Obj("ns", "a", "30")}, "31")},
       {StatusError(410, "Gone")},
       {{"ns/a", "30"}},
       {"ns/a", "ns/b"},
       {},
       2,
       {"12", "31"}},
      {"expired_error_event_relists",
       {Page({a1}, "12"), Page({a1}, "40")},
       {std::vector<Step>{Ev(EventType::kError, {{"kind", "Status"}, {"code", 410}, {"reason", "Expired"}})}},
       {{"ns/a", "10"}},
       {"ns/a"},
       {},
       2,
       {"12", "40"}},
      // The resource went away: list again after the back-off, as a fresh start does.
      {"not_found_on_watch_lists_again_after_backoff",
       {Page({a1, b1}, "12"), Page({Obj("ns", "a", "30")}, "31")},
       {StatusError(404, "NotFound")},
       {{"ns/a", "30"}},
       {"ns/a", "ns/b"},
       {800ms},
       2,
       {"12", "31"}},
      {"not_found_error_event_lists_again_after_backoff",
       {Page({a1}, "12"), Page({a1}, "40")},
       {std::vector<Step>{
           Ev(EventType::kAdded, b1),
           Ev(EventType::kError, {{"kind", "Status"}, {"code", 404}, {"reason", "NotFound"}})}},
       {{"ns/a", "10"}},
       {"ns/a", "ns/b"},
       {800ms},
       2,
       {"12", "40"}},
      // A server whose lists work but whose watches are not found: the lists in between do
      // not start the back-off over.
      {"lists_that_work_between_watches_not_found_keep_backing_off",
       {Page({a1}, "12"), Page({a1}, "13"), Page({a1}, "14")},
       {StatusError(404, "NotFound"), StatusError(404, "NotFound")},
       {{"ns/a", "10"}},
       {"ns/a"},
       {800ms, 1600ms},
       3,
       {"12", "13", "14"}},
      {"too_many_requests_waits_retry_after",
       {ListFails(StatusError(429, "TooManyRequests", 5)), Page({a1}, "12")},
       {StatusError(429, "TooManyRequests", 2)},
       {{"ns/a", "10"}},
       {"ns/a"},
       // max(back-off, Retry-After) each time
       {5s, 2s},
       2,
       {"12", "12"}},
      {"slow_stream_is_kept",
       {Page({a1}, "12")},
       {std::vector<Step>{Step{Step::Delay{4min}}, Ev(EventType::kModified, Obj("ns", "a", "13")),
                          Step{Step::Delay{4min}}, Ev(EventType::kAdded, Obj("ns", "b", "14")), Step{Step::End{}}}},
       {{"ns/a", "13"}, {"ns/b", "14"}},
       {"ns/a", "ns/b"},
       {},
       1,
       {"12", "14"}},
      {"dead_stream_is_watched_again",
       {Page({a1}, "12")},
       {std::vector<Step>{Bookmark("15"), Step{Step::Delay{11min}}}},
       {{"ns/a", "10"}},
       {"ns/a"},
       {},
       1,
       {"12", "15"}},
      {"bookmark_only_stream_moves_the_version",
       {Page({a1}, "12")},
       {std::vector<Step>{Bookmark("50"), Bookmark("60"), Step{Step::End{}}}},
       {{"ns/a", "10"}},
       {"ns/a"},
       {},
       1,
       {"12", "60"}},
      {"deleted_object_leaves_cache_and_is_queued",
       {Page({a1, b1}, "12")},
       {std::vector<Step>{Ev(EventType::kDeleted, Obj("ns", "a", "14")), Step{Step::End{}}}},
       {{"ns/b", "11"}},
       {"ns/a", "ns/b"},
       {},
       1,
       {"12", "14"}},
      // Kept by its metadata and queued, so its owner still sees its deletion.
      {"object_that_does_not_decode_is_kept_by_its_metadata",
       {Page({a1, Obj("ns", "bad", "11", {{"broken", true}})}, "12")},
       {std::vector<Step>{Ev(EventType::kModified, Obj("ns", "a", "13", {{"broken", true}})), Step{Step::End{}}}},
       {{"ns/a", "undecodable 13"}, {"ns/bad", "undecodable 11"}},
       {"ns/a", "ns/bad"},
       {},
       1,
       {"12", "13"}},
      {"undecodable_object_deleted_leaves_the_cache",
       {Page({a1, Obj("ns", "bad", "11", {{"broken", true}})}, "12")},
       {std::vector<Step>{Ev(EventType::kDeleted, Obj("ns", "bad", "14", {{"broken", true}})),
                          Step{Step::End{}}}},
       {{"ns/a", "10"}},
       {"ns/a", "ns/bad"},
       {},
       1,
       {"12", "14"}},
      {"item_nested_past_the_bound_leaves_the_list_readable",
       {Page({a1, Obj("ns", "deep", "11", Deep(1100)), b1}, "12")},
       {std::vector<Step>{Ev(EventType::kModified, Obj("ns", "deep", "13", Deep(1100))), Step{Step::End{}}}},
       {{"ns/a", "10"}, {"ns/b", "11"}, {"ns/deep", "13"}},
       {"ns/a", "ns/b", "ns/deep"},
       {},
       1,
       {"12", "13"}},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the row's name when a case fails,
// instead of the raw bytes of the struct.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class InformerFaults : public ::testing::TestWithParam<Scenario> {};

TEST_P(InformerFaults, EndState) {
  const Scenario& sc = GetParam();
  auto clock = std::make_shared<FakeClock>();
  // The test never moves the clock itself, so the back-off waits depend on this to end.
  clock->SetAutoAdvance(true);
  auto api = std::make_shared<FakeApi>(clock);
  for (const auto& l : sc.lists) api->PushList(l);
  for (const auto& w : sc.watches) api->PushWatch(w);

  InformerOptions o;
  // The type and the decoder must both stand for Thing, because the check on the store casts the
  // stored object back to it without a runtime test.
  o.resource = {{"example.com", "v1", "things"}, "Thing", true};
  o.type = typeid(Thing);
  o.decode = DecoderFor<Thing>(DecodeThing);
  o.clock = clock;
  // A seed of zero would mean a random one; a fixed value makes the informer draw the same watch
  // timeouts on each run.
  o.seed = 7;
  Informer inf(api, o);
  RateLimitingQueue queue(QueueOptions{"", nullptr, clock});
  // Added before Run, since a handler added later would miss the objects of the first list.
  inf.AddEventHandler(std::make_shared<EnqueueHandler>(&queue));

  {
    // The jthread hands its own stop token to the lambda. Its destructor requests stop and joins,
    // also when the assertion below returns early, so Run has ended before the informer and the
    // queue are destroyed.
    std::jthread run([&](std::stop_token st) { inf.Run(st); });
    ASSERT_TRUE(api->WaitIdle()) << "scenario did not play out";
  }

  std::map<std::string, std::string> cache;
  for (const auto& item : inf.store().List()) {
    // An undecodable item has no object to read a version from, so its metadata version is used,
    // with a prefix that keeps the two cases apart in the comparison.
    cache[item.meta.key.String()] = item.object ? static_cast<const Thing*>(item.object.get())->rv
                                                : "undecodable " + item.meta.resource_version;
    // An item has either a decoded object or a decode error, never both and never neither.
    EXPECT_EQ(item.object == nullptr, !item.decode_error.empty());
  }
  EXPECT_EQ(cache, sc.cache);
  EXPECT_TRUE(inf.HasSynced());

  std::set<std::string> queued;
  // The length is read once because Get shortens the queue. Testing Len in the loop would stop
  // halfway: with 4 keys, i reaches 2 when 2 are left.
  size_t n = queue.Len();
  for (size_t i = 0; i < n; ++i) queued.insert(*queue.Get());
  EXPECT_EQ(queued, sc.queued);
  // The set alone would hide a key handed out twice, so the raw count is compared too.
  EXPECT_EQ(n, sc.queued.size()) << "duplicates must collapse";

  EXPECT_EQ(clock->Sleeps(), sc.sleeps);
  EXPECT_EQ(api->ListCalls().size(), sc.list_calls);
  std::vector<std::string> from;
  for (const auto& w : api->WatchCalls()) {
    from.push_back(w.resource_version);
    EXPECT_TRUE(w.allow_watch_bookmarks);
    // The bounds are the default watch timeouts of 5 and 10 minutes in seconds.
    EXPECT_GE(w.timeout_seconds, 300);
    EXPECT_LE(w.timeout_seconds, 600);
  }
  EXPECT_EQ(from, sc.watch_from);
  // Holds for follow-up pages and repeated lists as well as for the first request.
  for (const auto& l : api->ListCalls()) {
    EXPECT_EQ(l.limit, 500);
    EXPECT_EQ(l.resource_version, "");
  }
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, InformerFaults, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return info.param.name; });

// Eight failures give eight waits. Five doublings take 800 ms to 25.6 s; the next would be 51.2 s
// and is cut to 30 s. The seed is left random, yet the waits are compared exactly, so the back-off
// must stay free of jitter.
TEST(InformerBackoff, DoublesToThirtySeconds) {
  auto clock = std::make_shared<FakeClock>();
  clock->SetAutoAdvance(true);
  auto api = std::make_shared<FakeApi>(clock);
  for (int i = 0; i < 8; ++i) api->PushList(Down());
  api->PushList(Page({}, "1"));
  InformerOptions o;
  o.decode = DecoderFor<Thing>(DecodeThing);
  o.clock = clock;
  Informer inf(api, o);
  {
    std::jthread run([&](std::stop_token st) { inf.Run(st); });
    ASSERT_TRUE(api->WaitIdle());
  }
  std::vector<Duration> want = {800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30s, 30s};
  EXPECT_EQ(clock->Sleeps(), want);
}

// Keeps every entry the logger emits.
class Captured : public log::Hook {
 public:
  std::vector<log::Level> Levels() const override {
    return {log::kAllLevels.begin(), log::kAllLevels.end()};
  }
  Status Fire(const log::Record& r) override {
    // Fire runs on the logging thread, here the informer's, while Records is called from the
    // test's thread.
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return {};
  }
  std::vector<log::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<log::Record> records_;
};

// A server without the resource: the failing lists name it and say how to install it, first
// at once and then at most once a minute, however often the back-off retries; once it is
// served the informer syncs, and a later loss is reported at once again.
TEST(InformerNotServed, ReportedByNameAtABoundedRate) {
  auto clock = std::make_shared<FakeClock>();
  clock->SetAutoAdvance(true);
  auto api = std::make_shared<FakeApi>(clock);
  auto not_found = [] { return ListFails(StatusError(404, "NotFound")); };
  // Failures at 0, 0.8, 2.4, 5.6, 12, 24.8, 50.4, 80.4 and 110.4 s of back-off.
  for (int i = 0; i < 9; ++i) api->PushList(not_found());
  // The tenth list works and ends the outage. The 410 then forces a new list with no wait, and
  // that one is not found, which starts a second outage.
  api->PushList(Page({Obj("ns", "a", "10")}, "12"));
  api->PushWatch(StatusError(410, "Gone"));
  api->PushList(not_found());
  api->PushList(Page({Obj("ns", "a", "10")}, "20"));

  // Declared before the informer so that it is destroyed after it, as the bridge is given a
  // pointer to it. Trace level lets the quieter repeat messages reach the hook.
  log::Logger logger;
  logger.SetLevel(log::Level::kTrace);
  logger.SetOutput(log::Discard());
  auto captured = std::make_shared<Captured>();
  logger.AddHook(captured);

  InformerOptions o;
  o.resource = {{"example.com", "v1", "things"}, "Thing", true};
  o.decode = DecoderFor<Thing>(DecodeThing);
  o.clock = clock;
  o.logger = log::Bridge(log::Entry(&logger), "informer");
  o.not_served_hint = "install it with kubectl apply -f deploy/things.yaml";
  Informer inf(api, o);
  {
    std::jthread run([&](std::stop_token st) { inf.Run(st); });
    ASSERT_TRUE(api->WaitIdle());
  }
  EXPECT_TRUE(inf.HasSynced());

  std::vector<std::string> errors;
  size_t quiet = 0;
  for (const auto& r : captured->Records()) {
    if (r.level == log::Level::kError) {
      errors.push_back(r.message);
      EXPECT_EQ(r.fields.at("resource"), "things.example.com");
      EXPECT_EQ(r.fields.at("groupVersion"), "example.com/v1");
      EXPECT_EQ(r.fields.at("error"), StatusError(404, "NotFound").What());
    }
    if (r.message == "resource still not served") ++quiet;
  }
  const std::string want =
      "the API server does not serve things (example.com/v1): the CustomResourceDefinition "
      "things.example.com is not installed or does not serve v1; install it with kubectl apply -f "
      "deploy/things.yaml. "
      "Retrying until it is served";
  // At 0 s, at 80.4 s (a minute on), and at once after the resource came and went.
  EXPECT_EQ(errors, std::vector<std::string>(3, want));
  // Ten lists fail and three are reported as errors. The other seven are those at 0.8, 2.4, 5.6,
  // 12, 24.8, 50.4 and 110.4 s, each less than a minute after the last error.
  EXPECT_EQ(quiet, 7u);
}

// Runs an informer over the scripted api until the script has played out, logging
// everything into the returned records.
std::vector<log::Record> RunLogged(const std::shared_ptr<FakeClock>& clock,
                                   const std::shared_ptr<FakeApi>& api,
                                   RateLimitingQueue* queue = nullptr,
                                   std::vector<std::string>* cached = nullptr) {
  log::Logger logger;
  logger.SetLevel(log::Level::kTrace);
  logger.SetOutput(log::Discard());
  auto captured = std::make_shared<Captured>();
  logger.AddHook(captured);
  InformerOptions o;
  o.resource = {{"orvel.corvane.io", "v1", "divozes"}, "Divoz", true};
  o.decode = DecoderFor<Thing>(DecodeThing);
  o.clock = clock;
  o.logger = log::Bridge(log::Entry(&logger), "informer");
  o.not_served_hint = "install it with kubectl apply -f deploy/crd-divoz.yaml";
  Informer inf(api, o);
  // The caller owns the queue and must keep it alive for the whole call; the informer is gone when
  // this function returns.
  if (queue != nullptr) inf.AddEventHandler(std::make_shared<EnqueueHandler>(queue));
  {
    std::jthread run([&](std::stop_token st) { inf.Run(st); });
    // ASSERT_TRUE returns without a value and so would not compile in a function that returns
    // records.
    EXPECT_TRUE(api->WaitIdle()) << "scenario did not play out";
  }
  if (cached != nullptr) {
    for (const auto& item : inf.store().List()) {
      cached->push_back(item.meta.key.String() + "@" + item.meta.resource_version);
    }
  }
  return captured->Records();
}

// Keeps order and repeats, so a comparison also checks how often an error was logged.
std::vector<std::string> ErrorMessages(const std::vector<log::Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    if (r.level == log::Level::kError) out.push_back(r.message);
  }
  return out;
}

// Synced, then the CRD is deleted: the open watch ends, the next is not found, and the list
// after the back-off names the CRD at once, then once a minute; once the CRD is back the
// objects are taken up again without a restart.
TEST(InformerNotServed, ResourceGoneAfterSyncIsNamedAtOnceAndTakenUpAgain) {
  auto clock = std::make_shared<FakeClock>();
  clock->SetAutoAdvance(true);
  auto api = std::make_shared<FakeApi>(clock);
  api->PushList(Page({Obj("ns", "a", "10")}, "12"));
  // The modified event moves the version to 13, so the watch that is not found starts from 13 and
  // not from the list's 12.
  api->PushWatch(
      std::vector<Step>{Ev(EventType::kModified, Obj("ns", "a", "13")), Step{Step::End{}}});
  api->PushWatch(StatusError(404, "NotFound"));
  // Lists at 0.8, 2.4, 5.6, 12, 24.8, 50.4, 80.4 s after the watch failed.
  for (int i = 0; i < 7; ++i) api->PushList(ListFails(StatusError(404, "NotFound")));
  api->PushList(Page({Obj("ns", "b", "50")}, "51"));

  RateLimitingQueue queue(QueueOptions{"", nullptr, clock});
  std::vector<std::string> cached;
  auto records = RunLogged(clock, api, &queue, &cached);

  const std::string line =
      "the API server does not serve divozes (orvel.corvane.io/v1): the CustomResourceDefinition "
      "divozes.orvel.corvane.io is not installed or does not serve v1; install it with "
      "kubectl apply -f deploy/crd-divoz.yaml. Retrying until it is served";
  // At the first list (0.8 s) and at 80.4 s; nothing about the watch itself at error level.
  EXPECT_EQ(ErrorMessages(records), std::vector<std::string>(2, line));
  // One wait follows the failed watch and seven follow the failed lists. The sequence runs on
  // without a restart because no list works in between.
  std::vector<Duration> want = {800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30s, 30s};
  EXPECT_EQ(clock->Sleeps(), want);
  EXPECT_EQ(cached, std::vector<std::string>{"ns/b@50"});
  std::vector<std::string> from;
  for (const auto& w : api->WatchCalls()) from.push_back(w.resource_version);
  EXPECT_EQ(from, (std::vector<std::string>{"12", "13", "51"}));
  std::set<std::string> queued;
  while (queue.Len() > 0) queued.insert(*queue.Get());
  EXPECT_EQ(queued, (std::set<std::string>{"ns/a", "ns/b"})) << "a's removal is queued too";
}

// A list that works and a watch that is still not found: the list says nothing, so the
// watch failure is an error again, as it was before the resource went.
TEST(InformerNotServed, WatchNotFoundAfterAWorkingListIsAnError) {
  auto clock = std::make_shared<FakeClock>();
  clock->SetAutoAdvance(true);
  auto api = std::make_shared<FakeApi>(clock);
  for (const char* rv : {"12", "13", "14"}) api->PushList(Page({}, rv));
  api->PushWatch(StatusError(404, "NotFound"));
  api->PushWatch(StatusError(404, "NotFound"));
  auto records = RunLogged(clock, api);
  // Two watches fail but one error is expected. The first is left for the next list to explain;
  // that list works, so the second failure is the one logged as an error.
  EXPECT_EQ(ErrorMessages(records), std::vector<std::string>{"failed to watch"});
}

// Run is never called, so only the stop can end the wait. The stop may come before or after the
// waiter begins to wait, and both must give false. The waiter is declared last, so it is joined
// before the stop source and the informer go away.
TEST(InformerSync, WaitForSyncEndsOnStop) {
  auto clock = std::make_shared<FakeClock>();
  auto api = std::make_shared<FakeApi>(clock);
  InformerOptions o;
  o.decode = DecoderFor<Thing>(DecodeThing);
  o.clock = clock;
  Informer inf(api, o);
  std::stop_source stop;
  std::jthread waiter([&] { EXPECT_FALSE(inf.WaitForSync(stop.get_token())); });
  stop.request_stop();
}

}  // namespace
}  // namespace trelvix::kube::runtime
