// Decode of a DivozList of 1,000 realistic objects (ten nodes each) from its JSON form, next
// to nlohmann's generic parse of the same bytes; also the memory the decoded list holds
// against its JSON size.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "apis/orvel/v1/divoz.pb.h"
#include "apis/orvel/v1/register.h"
#include "apis/service/v1/register.h"
#include "platform/kube/core/register.h"
#include "platform/kube/meta/register.h"
#include "platform/proto/pool.h"

namespace {

namespace orvel = trelvix::apis::orvel::v1;
using nlohmann::json;

json Node(int obj, int c, int n) {
  std::string id = "o" + std::to_string(obj) + "-c" + std::to_string(c) + "-n" + std::to_string(n);
  return {{"actual", id},
          {"uid", "6f1c2b1e-0000-4000-8000-" + std::to_string(100000000000 + obj * 100 + n)},
          {"labels", {{"zone", n % 2 ? "a" : "b"}, {"tier", "web"}}},
          {"flags", {{"tls", true}, {"replicas", n}}},
          {"settings", {{"log", {{"level", "info"}}}}},
          {"limits", {{"cpu", "500m"}, {"ram", "1Gi"}}},
          {"raw", {{"profile::web::port", 8080}, {"profile::base::ntp", {"pool.ntp.org"}}}},
          {"podPhase", "Running"},
          {"ready", n % 3 != 0},
          {"minion", "worker-" + std::to_string(n % 4)},
          {"ip", "10.1." + std::to_string(c) + "." + std::to_string(n)},
          {"fqdn", id + ".svc.cluster.local"},
          {"ports", {{{"name", "http"}, {"protocol", "TCP"}, {"port", 8080}}}}};
}

json Object(int i) {
  json clusters = json::array();
  for (int c = 0; c < 2; ++c) {
    json nodes = json::array();
    for (int n = 0; n < 5; ++n) nodes.push_back(Node(i, c, n));
    // The brace depth decides the JSON type: nlohmann turns a list made up wholly of pairs that
    // start with a string into an object, and other lists into arrays. So `limits` becomes an
    // object, while `addresses`, with one more pair of braces, becomes an array of one object.
    clusters.push_back({{"name", c ? "db" : "web"},
                        {"actual", "shop-" + std::to_string(i) + (c ? "-db" : "-web")},
                        {"limits", {{"cpu", "2"}}},
                        {"nodes", nodes},
                        {"endpoints",
                         {{{"name", "public"},
                           {"addresses", {{{"ip", "192.0.2.10"}, {"fqdn", "shop.example.test"}}}},
                           {"ports", {{{"name", "https"}, {"protocol", "TCP"}, {"port", 443}}}},
                           {"backends", {{{"node", "n0"}, {"ready", true}}}}}}}});
  }
  return {{"apiVersion", "orvel.corvane.io/v1"},
          {"kind", "Divoz"},
          {"metadata",
           {{"name", "shop-" + std::to_string(i)},
            {"namespace", "default"},
            {"resourceVersion", std::to_string(1000 + i)},
            {"creationTimestamp", "2024-05-01T10:00:00Z"},
            {"finalizers", {"orvel.corvane.io/trelvix"}}}},
          {"instance",
           {{"actual", "shop-" + std::to_string(i)},
            {"labels", {{"team", "commerce"}}},
            {"raw", {{"profile::base::ntp", {"pool.ntp.org"}}}},
            {"clusters", clusters},
            {"dependencies", {{"cache", {{"actual", "cache"}, {"namespace", "default"}}}}}}}};
}

// Built on the first call and kept until exit, so both decoders read the same buffer and its
// construction is paid once. nlohmann's default object sorts its keys, so `items` comes before
// `kind` and `metadata` in the text.
const std::string& Bytes() {
  static const std::string s = [] {
    json items = json::array();
    for (int i = 0; i < 1000; ++i) items.push_back(Object(i));
    return json{{"apiVersion", "orvel.corvane.io/v1"},
                {"kind", "DivozList"},
                {"metadata", {{"resourceVersion", "5000"}}},
                {"items", items}}
        .dump();
  }();
  return s;
}

// The list is made and destroyed inside the loop, so freeing it counts towards the time. A failed
// decode marks the run as an error, because the time taken to fail cannot be compared with a full
// parse.
void BM_DecodeDivozList_Ours(benchmark::State& state) {
  for (auto _ : state) {
    orvel::DivozList list;
    auto st = list.UnmarshalJSON(Bytes());
    if (!st) state.SkipWithError(st.error().What().c_str());
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Bytes().size()));
}

void BM_DecodeDivozList_Nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    auto j = json::parse(Bytes());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Bytes().size()));
}

// With no argument or clock suffix, the reported name is the bare function name, which
// RatioReporter::Finalize looks up. Adding Arg or UseRealTime here changes the name and drops the
// ratio from the output.
BENCHMARK(BM_DecodeDivozList_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeDivozList_Nlohmann)->Unit(benchmark::kMillisecond);

// Heap bytes held by what `make` returns: the allocator's own count and the containers'
// small blocks, which come from mappings the allocator does not count.
double HeapInUse() {
  // Both counts become doubles before any arithmetic, so a drop between two readings gives a
  // negative difference instead of an unsigned wrap.
  return static_cast<double>(mallinfo2().uordblks) +
         static_cast<double>(trelvix::proto::pool::BytesInUse());
}

// Scratch memory that `make` frees before it returns cancels out, which leaves what the result
// still holds. Nothing else may allocate between the two readings, so any static that `make` uses
// has to exist already.
template <class F>
double HeldBytes(F make) {
  malloc_trim(0);
  const double before = HeapInUse();
  auto held = make();
  const double after = HeapInUse();
  // Using `held` after the second reading keeps the value alive while that reading is taken.
  benchmark::DoNotOptimize(held);
  return after - before;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Both benchmarks report in milliseconds, so their quotient needs no unit conversion. With
    // repetitions the last one wins, since aggregates carry a suffix in their name.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // A filter on the command line can leave either name out; the ratio is then skipped. Times of
    // 12 ms and 16 ms print 0.75.
    auto a = times_.find("BM_DecodeDivozList_Ours"), b = times_.find("BM_DecodeDivozList_Nlohmann");
    if (a != times_.end() && b != times_.end() && b->second > 0) {
      std::printf("\nratio ours / nlohmann parse (below 1 is faster; goal <= 1): %.2f\n",
                  a->second / b->second);
    }
    // This part measures on its own and does not use times_, so it does not depend on which of the
    // two benchmarks ran.
    const double size = static_cast<double>(Bytes().size());
    const double ours = HeldBytes([] {
      orvel::DivozList list;
      (void)list.UnmarshalJSON(Bytes());
      return list;
    });
    const double generic = HeldBytes([] { return json::parse(Bytes()); });
    std::printf(
        "JSON size %.0f bytes; decoded DivozList holds %.0f bytes (%.2f x, goal <= 2);"
        " nlohmann value holds %.0f bytes (%.2f x)\n",
        size, ours, ours / size, generic, generic / size);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  trelvix::kube::meta::v1::Init();
  trelvix::kube::core::v1::Init();
  trelvix::apis::service::v1::Init();
  orvel::Init();
  Bytes();  // built before any timing
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
