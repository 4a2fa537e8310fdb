/*
 * Checks how a controller turns the outcome of a pass into queue state and metrics, and how a
 * client reads from an informer's cache and writes through the API. The controller tests add keys
 * to the queue themselves, with no informer, and let a scripted reconciler decide how each pass
 * ends. Each controller gets a registry local to its test or case, so counts start at zero. Where
 * delays matter the clock is fake and moves only by Step, which makes the waits exact. The client
 * test needs its informer to have listed once before it reads.
 */
#include "platform/kube/runtime/controller.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "platform/kube/runtime/client.h"
#include "platform/kube/runtime/testing/fake_api.h"

namespace trelvix::kube::runtime {
namespace {

using namespace std::chrono_literals;

struct Thing {
  std::string ns, name, rv;
  std::vector<std::string> finalizers;
  const std::vector<std::string>& GetFinalizers() const { return finalizers; }
  void SetFinalizers(std::vector<std::string> f) { finalizers = std::move(f); }
};

Codec<Thing> ThingCodec() {
  // The namespace, name and resourceVersion must be present: operator[] on a const json has
  // undefined behaviour for a missing key. That is why finalizers, which may be absent, is tested
  // with contains first.
  return {[](std::string_view text) -> Result<Thing> {
            const auto j = nlohmann::json::parse(text);
            Thing t{j["metadata"]["namespace"], j["metadata"]["name"], j["metadata"]["resourceVersion"], {}};
            if (j["metadata"].contains("finalizers")) t.finalizers = j["metadata"]["finalizers"];
            return t;
          },
          [](const Thing& t) -> Result<std::string> {
            return nlohmann::json{{"metadata",
                                   {{"namespace", t.ns}, {"name", t.name}, {"resourceVersion", t.rv},
                                    {"finalizers", t.finalizers}}}}
                .dump();
          }};
}

// Records each request before running the script, so a pass that throws still shows in seen. The
// vector has no lock: the tests read it only on the thread that ran the passes.
class ScriptedReconciler : public Reconciler {
 public:
  explicit ScriptedReconciler(std::function<Result<ReconcileResult>(const Request&)> fn) : fn_(std::move(fn)) {}
  Result<ReconcileResult> Reconcile(const Request& r) override {
    seen.push_back(r.String());
    return fn_(r);
  }
  std::vector<std::string> seen;

 private:
  std::function<Result<ReconcileResult>(const Request&)> fn_;
};

struct Outcome {
  std::string name;
  std::function<Result<ReconcileResult>(const Request&)> result;
  bool ready_now;                // back in the ready queue at once
  std::optional<Duration> wait;  // waiting with this delay
  int requeues;                  // the rate limiter's count afterwards
  std::string metric_result;
};

// The options of a controller "thing" whose metrics go to `reg`; with `clock`, its delays are
// the fake clock's and its back-off starts at 5 ms.
ControllerOptions Options(metrics::Registry& reg, std::shared_ptr<FakeClock> clock = nullptr) {
  ControllerOptions o;
  o.name = "thing";
  o.registry = &reg;
  if (clock) {
    o.clock = std::move(clock);
    // The first failure of a key waits exactly 5 ms, the figure the expected waits below rely on.
    o.rate_limiter = std::make_unique<ItemExponentialRateLimiter>(5ms, 1000s);
  }
  return o;
}

TEST(Controller, ResultDecidesWhatTheQueueHolds) {
  // The last row field is the result label of reconcile_total, where a condition, a conflict and a
  // throw all count as "error". The 429 case waits 7 s because the server's figure is larger than
  // the 5 ms of back-off, yet still counts one requeue. ReconcileResult{true, 5min} sets both
  // fields, which shows that the period wins over the plain requeue and leaves the count at 0.
  std::vector<Outcome> cases = {
      {"success_forgets", [](auto&) { return ReconcileResult{}; }, false, std::nullopt, 0, "success"},
      {"error_backs_off", [](auto&) -> Result<ReconcileResult> { return Fail("boom"); }, false, 5ms, 1, "error"},
      {"conflict_backs_off",
       [](auto&) -> Result<ReconcileResult> { return std::unexpected(testing::StatusError(409, "Conflict")); }, false,
       5ms, 1, "error"},
      {"too_many_requests_waits_retry_after",
       [](auto&) -> Result<ReconcileResult> { return std::unexpected(testing::StatusError(429, "TooManyRequests", 7)); },
       false, 7s, 1, "error"},
      {"throw_is_a_recovered_error",
       [](auto&) -> Result<ReconcileResult> { throw std::runtime_error("index out of range"); }, false, 5ms, 1,
       "error"},
      {"requeue_uses_the_limiter", [](auto&) { return ReconcileResult{true, {}}; }, false, 5ms, 1, "requeue"},
      {"requeue_after_forgets_and_waits", [](auto&) { return ReconcileResult{true, 5min}; }, false, 5min, 0,
       "requeue_after"},
      {"condition_waits_its_period_without_back_off",
       [](auto&) -> Result<ReconcileResult> { return std::unexpected(ConditionError(Error("refused"), 2min)); },
       false, 2min, 0, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case keeps the counters apart; with a shared one the expected value
    // of 1 would hold for the first case only.
    metrics::Registry reg;
    auto clock = std::make_shared<FakeClock>();
    auto rec = std::make_shared<ScriptedReconciler>(c.result);
    Controller ctl(Options(reg, clock), rec);
    ctl.queue().Add("ns/a");
    ASSERT_TRUE(ctl.ProcessNext());
    EXPECT_EQ(rec->seen, std::vector<std::string>{"ns/a"});
    EXPECT_EQ(ctl.queue().Len(), c.ready_now ? 1u : 0u);
    auto w = ctl.queue().Waiting();
    if (c.wait) {
      ASSERT_EQ(w.count("ns/a"), 1u);
      // The fake clock has not moved since the pass, so the difference is the very delay the
      // controller asked for.
      EXPECT_EQ(w["ns/a"] - clock->Now(), *c.wait);
    } else {
      EXPECT_TRUE(w.empty());
    }
    EXPECT_EQ(ctl.queue().NumRequeues("ns/a"), c.requeues);
    std::string text = reg.Text();
    EXPECT_NE(text.find(fmt::format("controller_runtime_reconcile_total{{controller=\"thing\",result=\"{}\"}} 1",
                                    c.metric_result)),
              std::string::npos)
        << text;
    // The case's name decides whether a panic is expected, so a new throwing case must also start
    // with "throw". A throw counts in both the panic and the error families, because Handle turns
    // the exception into an error result.
    const bool threw = c.name.starts_with("throw");
    for (const auto& [family, want] : std::vector<std::pair<std::string, int>>{
             {"controller_runtime_reconcile_panics_total", threw ? 1 : 0},
             {"controller_runtime_reconcile_errors_total", c.metric_result == "error" ? 1 : 0},
             {"controller_runtime_terminal_reconcile_errors_total", 0}}) {
      // The newline closes the match: without it an expected 1 would also be found in a value such
      // as 10.
      EXPECT_NE(text.find(fmt::format("{}{{controller=\"thing\"}} {}\n", family, want)), std::string::npos)
          << family << "\n" << text;
    }
  }
}

TEST(Controller, StopLetsThePassInProgressFinish) {
  std::stop_source stop;
  std::atomic<bool> finished{false};
  auto rec = std::make_shared<ScriptedReconciler>([&](const Request&) -> Result<ReconcileResult> {
    // The stop callback in Run executes inside this call, on the same thread, so the queue is
    // already shut down while the pass still has work to do. ns/b is queued but must stay unseen,
    // since the loop tests the stop before it takes another key.
    stop.request_stop();  // the signal arrives mid-pass
    std::this_thread::sleep_for(5ms);
    finished = true;
    return ReconcileResult{};
  });
  metrics::Registry reg;
  Controller ctl(Options(reg), rec);
  ctl.queue().Add("ns/a");
  ctl.queue().Add("ns/b");
  ctl.Run(stop.get_token());
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(rec->seen, std::vector<std::string>{"ns/a"}) << "no new pass starts after stop";
}

// A condition holds every key whose pass meets it, with no back-off and one key due back
// after the period; the first pass that succeeds, that key's or an edit's, passes all the
// others at once. A key due back that fails otherwise hands that over to another.
TEST(Controller, ConditionHoldsTheKeysUntilAPassSucceeds) {
  auto clock = std::make_shared<FakeClock>();
  bool refused = true;
  std::set<std::string> failing;  // keys whose passes fail on their own
  auto rec = std::make_shared<ScriptedReconciler>([&](const Request& r) -> Result<ReconcileResult> {
    // Tested before refused, so a key can fail on its own while the condition still holds for the
    // others.
    if (failing.contains(r.String())) return Fail("its own fault");
    if (refused) return std::unexpected(ConditionError(Error("refused"), 1min));
    // The period of five minutes counts as success, so it releases the held keys, and it leaves a
    // wait that differs from the condition's one minute.
    return ReconcileResult{true, 5min};
  });
  metrics::Registry reg;
  Controller ctl(Options(reg, clock), rec);
  auto drain = [&] {
    // Empties seen first, so each call returns only its own passes, in order. The loop ends
    // because a key that fails or is held goes to the waiting set, not back to the ready queue.
    rec->seen.clear();
    while (ctl.queue().Len() > 0) ctl.ProcessNext();
    return rec->seen;
  };
  auto waiting = [&] {
    std::map<std::string, Duration> out;
    for (const auto& [k, at] : ctl.queue().Waiting()) out[k] = at - clock->Now();
    return out;
  };
  using Waits = std::map<std::string, Duration>;

  for (const char* k : {"ns/a", "ns/b", "ns/c"}) ctl.queue().Add(k);
  EXPECT_EQ(drain(), (std::vector<std::string>{"ns/a", "ns/b", "ns/c"}));
  // ns/a met the condition first and became the probe. ns/b and ns/c are held without a timer of
  // their own, so only one wait shows.
  EXPECT_EQ(waiting(), (Waits{{"ns/a", 1min}}));
  for (const char* k : {"ns/a", "ns/b", "ns/c"}) EXPECT_EQ(ctl.queue().NumRequeues(k), 0) << k;

  // An edit meets it again and waits; the key due back comes back after the period.
  ctl.queue().Add("ns/b");
  EXPECT_EQ(drain(), std::vector<std::string>{"ns/b"});
  EXPECT_EQ(waiting(), (Waits{{"ns/a", 1min}}));
  clock->Step(1min);
  EXPECT_EQ(drain(), std::vector<std::string>{"ns/a"});
  // The probe met the condition again, so Hold arms the same key for another minute.
  EXPECT_EQ(waiting(), (Waits{{"ns/a", 1min}}));

  // Cleared: the next pass succeeds and every other key is passed at once.
  refused = false;
  clock->Step(1min);
  // ns/a comes back by its timer and succeeds; Release then adds ns/b and ns/c, which is why they
  // follow it in the same drain.
  EXPECT_EQ(drain(), (std::vector<std::string>{"ns/a", "ns/b", "ns/c"}));
  EXPECT_EQ(waiting(), (Waits{{"ns/a", 5min}, {"ns/b", 5min}, {"ns/c", 5min}}));

  // Again; the key due back fails on its own and another is passed in its place at once.
  refused = true;
  for (const char* k : {"ns/a", "ns/b"}) ctl.queue().Add(k);
  EXPECT_EQ(drain(), (std::vector<std::string>{"ns/a", "ns/b"}));
  failing.insert("ns/a");
  ctl.queue().Add("ns/a");
  // ns/a fails on its own, so Unhold drops it as probe and adds ns/b at once; ns/a itself waits
  // for its back-off. ns/b still meets the condition and becomes the probe, due in one minute.
  EXPECT_EQ(drain(), (std::vector<std::string>{"ns/a", "ns/b"}));
  EXPECT_EQ(waiting(), (Waits{{"ns/a", 5ms}, {"ns/b", 1min}, {"ns/c", 5min}}));
  refused = false;
  clock->Step(1min);
  failing.clear();
  // Both are due after the minute. The success of ns/a also releases ns/b, which must still be
  // passed only once.
  EXPECT_EQ(drain(), (std::vector<std::string>{"ns/a", "ns/b"}));

  const std::string text = reg.Text();
  // The nine errors are three in the first drain, one for the edit of ns/b, one for the returning
  // probe, two when the condition came back, one for the fault of ns/a and one for ns/b in its
  // place.
  EXPECT_NE(text.find("controller_runtime_reconcile_errors_total{controller=\"thing\"} 9\n"),
            std::string::npos)
      << text;
  // Only the fault of ns/a went through the rate limiter; the passes that met the condition used a
  // plain delay and count no retry.
  EXPECT_NE(text.find("workqueue_retries_total{controller=\"thing\",name=\"thing\"} 1\n"),
            std::string::npos)
      << text;
}

// A worker is active only while it reconciles: the saturation (active / max) of an idle
// controller reads 0, not 100%.
TEST(Controller, ActiveWorkersCountsOnlyAPassInProgress) {
  metrics::Registry reg;
  auto active = [&] {
    for (const auto& f : reg.Collect()) {
      if (f.name == "controller_runtime_active_workers" && f.metric.size() == 1) return f.metric[0].gauge.value;
    }
    // A missing family, or one without exactly one series, gives -1, so it cannot pass for an idle
    // 0.
    return -1.0;
  };
  std::promise<void> entered;
  std::latch release(1);
  auto rec = std::make_shared<ScriptedReconciler>([&](const Request&) -> Result<ReconcileResult> {
    // A promise can be set only once, so this script serves a single pass.
    entered.set_value();
    release.wait();
    return ReconcileResult{};
  });
  Controller ctl(Options(reg), rec);
  EXPECT_EQ(active(), 0.0) << "before any pass";

  ctl.queue().Add("ns/a");
  std::jthread pass([&] { ctl.ProcessNext(); });
  entered.get_future().wait();
  // EXPECT, not ASSERT: returning here would leave the pass blocked on the latch, and the
  // jthread's destructor would wait for it forever.
  EXPECT_EQ(active(), 1.0) << "held in the reconciler";
  release.count_down();
  pass.join();
  EXPECT_EQ(active(), 0.0) << "after the pass";
}

// A reconciler that reads from the cache and writes a finalizer, as the controllers do.
TEST(Client, ReadsCopiesAndWritesThroughTheApi) {
  auto clock = std::make_shared<FakeClock>();
  auto api = std::make_shared<testing::FakeApi>(clock);
  api->PushList(testing::Page({testing::Obj("ns", "a", "5")}, "5"));
  ResourceInfo res{{"example.com", "v1", "things"}, "Thing", true};
  InformerOptions io;
  io.resource = res;
  io.type = typeid(Thing);
  io.decode = DecoderFor<Thing>(ThingCodec().decode);
  io.clock = clock;
  Informer inf(api, io);
  {
    // Leaving the block requests the stop and joins the thread, so the informer no longer runs
    // when the client reads. The cache keeps what the one list put there.
    std::jthread run([&](std::stop_token st) { inf.Run(st); });
    ASSERT_TRUE(api->WaitIdle());
  }
  Client client(api);
  ASSERT_TRUE(client.Register<Thing>(res, ThingCodec(), &inf));

  Thing t;
  ASSERT_TRUE(client.Get<Thing>({"ns", "a"}, t));
  EXPECT_EQ(t.rv, "5");
  t.finalizers.push_back("example.com/x");
  Thing again;
  ASSERT_TRUE(client.Get<Thing>({"ns", "a"}, again));
  EXPECT_TRUE(again.finalizers.empty()) << "the cache must not see the caller's change";

  auto missing = client.Get<Thing>({"ns", "gone"}, again);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFoundError(missing.error()));
  EXPECT_EQ(missing.error().What(), "things.example.com \"gone\" not found");

  // Queued answers serve the updates in turn: this conflict for the first, version 6 for the
  // second.
  api->PushWrite(std::unexpected(testing::StatusError(409, "Conflict")));
  auto conflict = client.Update(t);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(StatusCodeOf(conflict.error()), 409);
  EXPECT_EQ(t.rv, "5") << "a failed write leaves the object as it was";

  api->PushWrite(nlohmann::json{{"metadata", {{"namespace", "ns"}, {"name", "a"}, {"resourceVersion", "6"},
                                              {"finalizers", {"example.com/x"}}}}});
  ASSERT_TRUE(client.Update(t));
  EXPECT_EQ(t.rv, "6") << "the object becomes the server's answer";
  // The refused write was recorded too, so the one that succeeded is at index 1.
  ASSERT_EQ(api->Writes().size(), 2u);
  EXPECT_EQ(api->Writes()[1]["metadata"]["finalizers"], nlohmann::json({"example.com/x"}));

  // The type compiles with Get although it was never registered; the failure comes at run time, as
  // an error.
  struct Unregistered {};
  Unregistered u;
  EXPECT_FALSE(client.Get<Unregistered>({"ns", "a"}, u));
}

}  // namespace
}  // namespace trelvix::kube::runtime
