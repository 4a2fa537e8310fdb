/*
 * Tests the plain queue, the rate limiters and the delaying, rate limiting queue built on both.
 * Most tests drive a FakeClock, so delays pass only when the test steps it and expected durations
 * can be exact. The queue tests follow items through Add, Get and Done, including shutdown and
 * metrics. The later ones check when AddAfter and AddRateLimited make an item ready, and in which
 * order.
 */
#include "platform/kube/runtime/workqueue.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "platform/kube/runtime/metrics/registry.h"
#include "platform/kube/runtime/rate_limiter.h"
#include "platform/kube/runtime/rate_limiting_queue.h"
#include "platform/kube/runtime/testing/prometheus_text.h"

namespace trelvix::kube::runtime {
namespace {

using namespace std::chrono_literals;

// Takes the items that are ready on entry and finishes each one. The count is read once, so Get
// never blocks when this is the only consumer, and an item queued again by Done is left in the
// queue.
std::vector<std::string> Drain(Queue& q) {
  std::vector<std::string> out;
  for (size_t n = q.Len(); n > 0; --n) {
    auto item = q.Get();
    out.push_back(*item);
    q.Done(*item);
  }
  return out;
}

TEST(Queue, DuplicatesCollapseAndOrderIsKept) {
  Queue q;
  for (const char* k : {"a", "b", "a", "c", "b"}) q.Add(k);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Queue, ItemInFlightIsNotHandedOutTwice) {
  Queue q;
  q.Add("a");
  auto a = q.Get();
  // The item is dirty again but not ready, so Len stays 0. The second add below collapses into the
  // same mark, and Done then queues one entry.
  q.Add("a");  // changed while being processed
  EXPECT_EQ(q.Len(), 0u) << "must wait for Done";
  q.Add("a");
  q.Done(*a);
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"a"})) << "re-added once after Done";
}

TEST(Queue, ShutDownDrainsThenEnds) {
  Queue q;
  q.Add("a");
  q.ShutDown();
  q.Add("b");  // refused
  // The item queued before shutdown is still delivered; the nullopt comes only once nothing is
  // left.
  EXPECT_EQ(q.Get(), std::optional<std::string>("a"));
  EXPECT_EQ(q.Get(), std::nullopt);
}

TEST(Queue, ShutDownWakesBlockedGet) {
  Queue q;
  // A starting value other than nullopt shows that the thread really stored Get's result. The
  // outcome is the same whether Get is already blocked or starts after ShutDown.
  std::optional<std::string> got = "x";
  std::jthread t([&] { got = q.Get(); });
  q.ShutDown();
  t.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Queue, ShutDownWithDrainWaitsForInFlight) {
  Queue q;
  q.Add("a");
  auto a = q.Get();
  std::atomic<bool> drained{false};
  std::jthread t([&] {
    q.ShutDownWithDrain();
    drained = true;
  });
  while (!q.ShuttingDown()) std::this_thread::yield();
  // This holds whatever the thread timing: the shutdown flag is visible, but a is still in
  // process, so the drain cannot return before the Done below.
  EXPECT_FALSE(drained.load());
  q.Done(*a);
  t.join();
  EXPECT_TRUE(drained.load());
}

// The gauges of work in progress are worked out when the registry is read.
TEST(Queue, UnfinishedWorkIsMeasuredAtScrapeTime) {
  metrics::Registry reg;
  auto clock = std::make_shared<FakeClock>();
  auto value = [&](const std::string& family) {
    for (const auto& f : reg.Collect()) {
      // The family must hold exactly one series; otherwise the helper gives -1, a value no elapsed
      // time here can equal.
      if (f.name == family && f.metric.size() == 1) return f.metric[0].gauge.value;
    }
    return -1.0;
  };
  {
    // The inner scope destroys the queue before the registry, so the last read sees the gauges as
    // the final scrape left them, at 0.
    Queue q({.name = "things", .registry = &reg, .clock = clock});
    q.Add("a");
    q.Add("b");
    auto a = q.Get();
    clock->Step(3s);
    auto b = q.Get();
    clock->Step(1s);
    EXPECT_EQ(value("workqueue_unfinished_work_seconds"), 5.0);  // 4 s of a, 1 s of b
    EXPECT_EQ(value("workqueue_longest_running_processor_seconds"), 4.0);
    q.Done(*a);
    // With a done, only b is left and its 1 s is both the total and the longest.
    EXPECT_EQ(value("workqueue_unfinished_work_seconds"), 1.0);
    EXPECT_EQ(value("workqueue_longest_running_processor_seconds"), 1.0);
    q.Done(*b);
    EXPECT_EQ(value("workqueue_unfinished_work_seconds"), 0.0);
    EXPECT_EQ(value("workqueue_longest_running_processor_seconds"), 0.0);
  }
  // The queue is gone: reading the registry must not reach it.
  EXPECT_EQ(value("workqueue_unfinished_work_seconds"), 0.0);
}

// The duration histograms reach 1,000 s, so an item that waited minutes is not lost in +Inf,
// and every series names its controller.
TEST(Queue, DurationsAreBucketedUpToAThousandSeconds) {
  const std::vector<std::string> bounds = {"1e-08", "1e-07", "1e-06", "9.999999999999999e-06",
                                           "9.999999999999999e-05", "0.001", "0.01", "0.1", "1",
                                           "10", "100", "1000", "+Inf"};
  struct Case {
    Duration took;
    // 30 s lies above the bound 10, so 100 is the first to count it. 1000 s equals its bound and
    // still counts there, while 2000 s passes every finite bound.
    std::string first_bucket;  // the lowest bound that counts it
  };
  const std::vector<Case> cases = {
      {5ns, "1e-08"}, {30s, "100"}, {1000s, "1000"}, {2000s, "+Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_bucket);
    metrics::Registry reg;
    auto clock = std::make_shared<FakeClock>();
    Queue q({.name = "things", .registry = &reg, .clock = clock});
    q.Add("a");
    // The same step before Get and before Done gives both histograms one observation of equal
    // length.
    clock->Step(c.took);
    auto a = q.Get();
    clock->Step(c.took);
    q.Done(*a);
    nlohmann::json parsed = testing::ParsePrometheusText(reg.Text());
    for (const char* family :
         {"workqueue_queue_duration_seconds", "workqueue_work_duration_seconds"}) {
      SCOPED_TRACE(family);
      ASSERT_TRUE(parsed.contains(family)) << parsed.dump();
      std::vector<std::string> les;
      bool counted = false;
      for (const auto& s : parsed[family]["samples"]) {
        EXPECT_EQ(s["labels"].value("name", ""), "things");
        EXPECT_EQ(s["labels"].value("controller", ""), "things");
        // The sum and count samples carry no le label, so only bucket samples go further.
        if (s["name"] != std::string(family) + "_bucket") continue;
        const std::string le = s["labels"]["le"];
        les.push_back(le);
        // Buckets are cumulative: once the first matching bound is reached, it and every later one
        // must read 1. For 30 s that means 0 up to 10, then 1 for 100, 1000 and +Inf.
        counted = counted || le == c.first_bucket;
        EXPECT_EQ(s["value"].get<double>(), counted ? 1.0 : 0.0) << le;
      }
      EXPECT_EQ(les, bounds);
    }
  }
}

TEST(ItemExponential, DelaysPerItem) {
  ItemExponentialRateLimiter l(5ms, 1000s);
  struct Case {
    std::string item;
    Duration want;
  };
  // The calls for b are mixed in to show separate counts: a doubles through 5, 10, 20 and 40 ms
  // while b starts again at 5 ms.
  std::vector<Case> cases = {{"a", 5ms}, {"a", 10ms}, {"a", 20ms}, {"b", 5ms}, {"a", 40ms}, {"b", 10ms}};
  for (const auto& c : cases) EXPECT_EQ(l.When(c.item), c.want) << c.item;
  EXPECT_EQ(l.NumRequeues("a"), 4);
  l.Forget("a");
  EXPECT_EQ(l.NumRequeues("a"), 0);
  EXPECT_EQ(l.When("a"), 5ms);
}

TEST(ItemExponential, CapsAtMaxWithoutOverflow) {
  ItemExponentialRateLimiter l(5ms, 1000s);
  Duration last{};
  // Doubling 5 ms 199 times would far exceed a 64-bit count, so the limiter has to cap before the
  // value can wrap.
  for (int i = 0; i < 200; ++i) last = l.When("a");
  EXPECT_EQ(last, 1000s);
  // 5ms * 2^17 = 655.36s, 2^18 = 1310.72s -> capped
  ItemExponentialRateLimiter m(5ms, 1000s);
  // These calls use the exponents 0 to 16, so the next one is 5 ms * 2^17, the last delay below
  // the cap.
  for (int i = 0; i < 17; ++i) m.When("x");
  EXPECT_EQ(m.When("x"), 655360ms);
  EXPECT_EQ(m.When("x"), 1000s);
}

TEST(Bucket, BurstThenSpacedByRate) {
  auto clock = std::make_shared<FakeClock>();
  BucketRateLimiter l(10, 100, clock);
  // The burst of 100 passes without delay. At ten tokens a second each further call is then
  // promised a token 100 ms after the previous one.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l.When("x"), Duration::zero()) << i;
  EXPECT_EQ(l.When("x"), 100ms);
  EXPECT_EQ(l.When("x"), 200ms);
  clock->Step(1s);  // ten tokens come back; two were already promised
  // The balance was -2, so ten new tokens leave 8 free calls, and the ninth waits 100 ms again.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(l.When("x"), Duration::zero()) << i;
  EXPECT_EQ(l.When("x"), 100ms);
}

TEST(DefaultLimiter, MaxOfBackoffAndBucket) {
  auto clock = std::make_shared<FakeClock>();
  auto l = DefaultControllerRateLimiter(clock);
  EXPECT_EQ(l->When("a"), 5ms);
  EXPECT_EQ(l->When("a"), 10ms);
  // The two calls for a used tokens as well, so these 98 bring the total to the burst of 100.
  for (int i = 0; i < 98; ++i) l->When(fmt::format("k{}", i));  // drains the burst
  // The bucket now says 100ms, longer than b's first 5ms.
  EXPECT_EQ(l->When("b"), 100ms);
  // Only the two calls for a count here; the other items used the shared bucket but not a's
  // backoff.
  EXPECT_EQ(l->NumRequeues("a"), 2);
  l->Forget("a");
  EXPECT_EQ(l->NumRequeues("a"), 0);
}

class DelayingQueue : public ::testing::Test {
 protected:
  // The clock is declared before q because q's initializer uses it, and members are initialized in
  // declaration order.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  RateLimitingQueue q{QueueOptions{"", nullptr, clock},
                      std::make_unique<ItemExponentialRateLimiter>(5ms, 1000s)};
};

TEST_F(DelayingQueue, AddAfterWaitsForTheClock) {
  q.AddAfter("a", 50ms);
  EXPECT_EQ(q.Len(), 0u);
  // One millisecond short of the delay must change nothing, which pins the moment of release to
  // exactly 50 ms.
  clock->Step(49ms);
  EXPECT_EQ(q.Len(), 0u);
  clock->Step(1ms);
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_TRUE(q.Waiting().empty());
}

TEST_F(DelayingQueue, EarliestTimeWins) {
  struct Case {
    std::string name;
    std::vector<Duration> adds;
    // Zero means the item must be ready without any step of the clock.
    Duration ready_after;
  };
  std::vector<Case> cases = {
      {"later_add_keeps_earlier", {10ms, 50ms}, 10ms},
      {"earlier_add_moves_it_forward", {50ms, 10ms}, 10ms},
      {"non_positive_adds_now", {50ms, 0ms}, 0ms},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    RateLimitingQueue q(QueueOptions{"", nullptr, clock});
    for (auto d : c.adds) q.AddAfter("a", d);
    if (c.ready_after > 0ms) {
      // Stopping 1 ms early shows the item is not ready too soon; the next step then reaches the
      // expected time exactly.
      clock->Step(c.ready_after - 1ms);
      EXPECT_EQ(q.Len(), 0u) << c.name;
      clock->Step(1ms);
    }
    EXPECT_EQ(q.Len(), 1u) << c.name;
    clock->Step(1h);
    EXPECT_EQ(q.Len(), 1u) << c.name << ": one entry only";
  }
}

TEST_F(DelayingQueue, ItemsBecomeReadyInTimeOrder) {
  q.AddAfter("a", 30ms);
  q.AddAfter("z", 10ms);
  q.AddAfter("m", 20ms);
  // One step passes all three times at once, so the order must come from the times and not from
  // separate clock steps.
  clock->Step(30ms);
  std::vector<std::string> got;
  while (q.Len() > 0) got.push_back(*q.Get());
  EXPECT_EQ(got, (std::vector<std::string>{"z", "m", "a"}));
}

// Several waiting items: the order they become ready in, and the time each waits for.
// Equal times go in the order they were set; only an earlier time moves an item.
TEST(DelayingQueueOrder, TiesAndReschedules) {
  struct Add {
    std::string item;
    Duration delay;
  };
  struct Case {
    std::string name;
    std::vector<Add> adds;
    std::vector<std::string> order;
    std::map<std::string, Duration> ready;
  };
  // An item's place is set by its time and then by when that time was set. In the fourth case x
  // moves from 50 ms to 10 ms after y and z took that time, so it goes behind them. In the last
  // case p asks for 10 ms again, which is not earlier, so it stays ahead of q.
  std::vector<Case> cases = {
      {"ties_in_order_of_adding",
       {{"c", 10ms}, {"a", 10ms}, {"b", 10ms}},
       {"c", "a", "b"},
       {{"a", 10ms}, {"b", 10ms}, {"c", 10ms}}},
      {"earlier_moves_ahead",
       {{"a", 30ms}, {"b", 20ms}, {"c", 25ms}, {"a", 10ms}},
       {"a", "b", "c"},
       {{"a", 10ms}, {"b", 20ms}, {"c", 25ms}}},
      {"later_keeps_place",
       {{"a", 10ms}, {"b", 20ms}, {"a", 30ms}, {"b", 1h}},
       {"a", "b"},
       {{"a", 10ms}, {"b", 20ms}}},
      {"moved_into_a_tie_goes_last",
       {{"x", 50ms}, {"y", 10ms}, {"z", 10ms}, {"x", 10ms}},
       {"y", "z", "x"},
       {{"x", 10ms}, {"y", 10ms}, {"z", 10ms}}},
      {"same_time_again_keeps_place",
       {{"p", 10ms}, {"q", 10ms}, {"p", 10ms}},
       {"p", "q"},
       {{"p", 10ms}, {"q", 10ms}}},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    RateLimitingQueue q(QueueOptions{"", nullptr, clock});
    const TimePoint start = clock->Now();
    for (const auto& a : c.adds) q.AddAfter(a.item, a.delay);
    std::map<std::string, Duration> ready;
    // The clock has not moved since start, so the difference is the delay that won for the item.
    for (const auto& [item, at] : q.Waiting()) ready[item] = at - start;
    EXPECT_EQ(ready, c.ready) << c.name;
    clock->Step(1h);
    std::vector<std::string> got;
    while (q.Len() > 0) got.push_back(*q.Get());
    EXPECT_EQ(got, c.order) << c.name;
    EXPECT_TRUE(q.Waiting().empty()) << c.name;
  }
}

// Many items with scattered times, some set again earlier or later, against a plain model:
// each becomes ready exactly at its earliest time, in the order of (time, order set), and
// the queue keeps one timer.
TEST(DelayingQueueOrder, ManyItemsOnTheFakeClock) {
  auto clock = std::make_shared<FakeClock>();
  RateLimitingQueue q(QueueOptions{"", nullptr, clock});
  const TimePoint start = clock->Now();
  struct Want {
    Duration at;
    uint64_t seq;
  };
  std::map<std::string, Want> model;
  uint64_t seq = 0;
  // A fixed seed makes each run produce the same adds.
  uint32_t rnd = 12345;
  auto next = [&] {
    rnd = rnd * 1103515245u + 12345u;
    // The low bits of a generator like this repeat with short periods, so they are dropped before
    // the modulo is taken.
    return rnd >> 8;
  };
  for (int i = 0; i < 3000; ++i) {
    // 3000 adds over 1500 names guarantee that many items are set more than once.
    const std::string item = fmt::format("ns/o{}", next() % 1500);
    const Duration delay = std::chrono::milliseconds(1 + next() % 200);
    q.AddAfter(item, delay);
    auto [it, inserted] = model.try_emplace(item, Want{delay, seq});
    // The comparison is strict: an equal delay keeps the old sequence number, as a repeat must not
    // lose its place. For a new item this just writes the same values again.
    if (inserted || delay < it->second.at) it->second = {delay, seq};
    ++seq;
  }
  ASSERT_EQ(q.Waiting().size(), model.size());
  // One timer must serve the whole waiting set, however many items it holds.
  EXPECT_EQ(clock->PendingTimers(), 1u);

  std::vector<std::pair<Want, std::string>> want;
  for (const auto& [item, w] : model) want.push_back({w, item});
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    // The sequence number breaks ties between equal times; many are expected, as there are only
    // 200 possible delays.
    return a.first.at != b.first.at ? a.first.at < b.first.at : a.first.seq < b.first.seq;
  });
  size_t next_want = 0;
  // The loop covers the full range of delays, 1 to 200 ms, so nothing may remain after it.
  for (Duration t = 1ms; t <= 200ms; t += 1ms) {
    clock->SetTime(start + t);
    for (; q.Len() > 0; ++next_want) {
      ASSERT_LT(next_want, want.size());
      auto item = q.Get();
      EXPECT_EQ(*item, want[next_want].second) << "at " << t.count();
      // Stepping by 1 ms makes an early or late item visible, since its modelled time would differ
      // from t.
      EXPECT_EQ(want[next_want].first.at, t) << *item;
      q.Done(*item);
    }
  }
  // Catches items that never came out, which the checks inside the loop cannot see.
  EXPECT_EQ(next_want, want.size());
  EXPECT_TRUE(q.Waiting().empty());
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST_F(DelayingQueue, RateLimitedBacksOffAndForgetResets) {
  std::vector<Duration> want = {5ms, 10ms, 20ms};
  for (auto d : want) {
    q.AddRateLimited("a");
    auto w = q.Waiting();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w["a"] - clock->Now(), d);
    // Stepping by exactly the delay makes the item ready, so the Get below does not block.
    clock->Step(d);
    auto item = q.Get();
    q.Done(*item);
  }
  // Get and Done leave the backoff count alone, so it stands at 3 until Forget clears it and the
  // delay returns to 5 ms.
  EXPECT_EQ(q.NumRequeues("a"), 3);
  q.Forget("a");
  q.AddRateLimited("a");
  EXPECT_EQ(q.Waiting()["a"] - clock->Now(), 5ms);
}

TEST_F(DelayingQueue, RateLimitedHonoursAtLeast) {
  // The limiter's own first delay would be 5 ms; the longer minimum of 3 s wins.
  q.AddRateLimited("a", 3s);
  EXPECT_EQ(q.Waiting()["a"] - clock->Now(), 3s);
}

TEST_F(DelayingQueue, ShutDownDropsWaitingItems) {
  q.AddAfter("a", 10ms);
  q.ShutDown();
  // The step goes well past the 10 ms, so an item still waiting would have become ready by now.
  clock->Step(1s);
  EXPECT_EQ(q.Len(), 0u);
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(DelayingQueueRealClock, FiresOnItsOwn) {
  RateLimitingQueue q;
  q.AddAfter("a", 1ms);
  EXPECT_EQ(q.Get(), std::optional<std::string>("a"));  // blocks until the timer adds it
}

}  // namespace
}  // namespace trelvix::kube::runtime
