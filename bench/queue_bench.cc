// The controller's delaying queue from 1,000 to 100,000 objects, on a fake clock. Every pass
// ends with a delayed add (the periodic requeue), so the time per object must not grow with
// the number of objects waiting; the table at the end prints it against 1,000 objects.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/kube/runtime/clock.h"
#include "platform/kube/runtime/rate_limiting_queue.h"

namespace {

using namespace std::chrono_literals;
namespace rt = trelvix::kube::runtime;

std::vector<std::string> Keys(int n) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (int i = 0; i < n; ++i) keys.push_back(fmt::format("ns-{:03}/divoz-{:06}", i % 100, i));
  return keys;
}

// Takes every queued item, as a worker does, and requeues it for the period; the clock moves
// on a little between passes, so each object gets a time of its own.
void PassAll(rt::RateLimitingQueue& q, rt::FakeClock& clock) {
  for (size_t n = q.Len(); n > 0; --n) {
    auto item = q.Get();
    q.Done(*item);
    q.AddAfter(*item, 5min);
    clock.Step(1us);
  }
}

// Start-up over n objects: all listed and passed, each object's own update coming back while
// it waits (a second pass, requeued again, keeping its earlier time), then the period passes
// and all are due at once.
void BM_StartupRounds(benchmark::State& state) {
  const auto keys = Keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto clock = std::make_shared<rt::FakeClock>();
    rt::RateLimitingQueue q(rt::QueueOptions{"", nullptr, clock});
    for (const auto& k : keys) q.Add(k);
    PassAll(q, *clock);
    for (const auto& k : keys) q.Add(k);
    PassAll(q, *clock);
    clock->Step(5min);
    if (q.Len() != keys.size()) state.SkipWithError("not all objects came due");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

// Times in no order (back-off of failing objects), each object set again earlier and later,
// then all popped in time order: the heap's own work.
void BM_ScatteredDelays(benchmark::State& state) {
  const auto keys = Keys(static_cast<int>(state.range(0)));
  std::vector<rt::Duration> delays;
  uint32_t rnd = 12345;
  for (size_t i = 0; i < keys.size(); ++i) {
    rnd = rnd * 1103515245u + 12345u;
    delays.push_back(1ms + std::chrono::microseconds(rnd % 10'000'000));
  }
  for (auto _ : state) {
    auto clock = std::make_shared<rt::FakeClock>();
    rt::RateLimitingQueue q(rt::QueueOptions{"", nullptr, clock});
    for (size_t i = 0; i < keys.size(); ++i) q.AddAfter(keys[i], delays[i]);
    for (size_t i = 0; i < keys.size(); ++i) q.AddAfter(keys[i], delays[i] / 2);
    for (size_t i = 0; i < keys.size(); ++i) q.AddAfter(keys[i], delays[i] * 2);
    clock->Step(1h);
    if (q.Len() != keys.size()) state.SkipWithError("not all objects came due");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

BENCHMARK(BM_StartupRounds)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScatteredDelays)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Prints ns per object at each size and its ratio to 1,000 objects.
class PerItemReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
      if ((r.run_type != Run::RT_Iteration && !mean) || r.error_occurred) continue;
      auto items = r.counters.find("items_per_second");
      if (items == r.counters.end() || items->second <= 0) continue;
      ns_[r.run_name.function_name][std::stoi(r.run_name.args)] = 1e9 / items->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-20s %8s %12s %12s\n", "bench", "objects", "ns/object", "vs 1,000");
    for (const auto& [name, by_n] : ns_) {
      const auto base = by_n.find(1000);
      for (const auto& [n, ns] : by_n) {
        std::printf("%-20s %8d %12.0f %12.2f\n", name.c_str(), n, ns,
                    base == by_n.end() ? 0.0 : ns / base->second);
      }
    }
    // A walk over the waiting items makes these about 10 and 100.
    std::printf(
        "goal: at most 1.5 at 10,000 and 3 at 100,000 objects, where the tables\n"
        "outgrow the caches: the steps per object stay the same\n");
  }

 private:
  std::map<std::string, std::map<int, double>> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  PerItemReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
