// Encode, decode, JSON decode and text form of a realistic list of node statuses, each next
// to libprotobuf's generated code (or nlohmann's generic JSON parse) on the same data.

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>

#include "apis/service/v1/register.h"
#include "bench/bench_list.pb.h"
#include "status_mirror.pb.h"

namespace {

namespace v1 = trelvix::apis::service::v1;
using trelvix::proto::Box;

// One shared list of 200 nodes with four ports each, 800 ports in all. It is the source of the
// other inputs: Encoded and Json are made from it, and Theirs is parsed from Encoded.
const trelvix::bench::NodeStatusList& Ours() {
  static const trelvix::bench::NodeStatusList list = [] {
    trelvix::bench::NodeStatusList l;
    for (int i = 0; i < 200; ++i) {
      v1::NodeStatus n;
      // Holds for 0, 7, 14 and so on up to 196, so 29 of the 200 nodes carry a phase and a reason.
      n.CommonStatus.Phase = i % 7 == 0 ? "waiting" : "";
      n.CommonStatus.Reason = i % 7 == 0 ? "pod not ready yet" : "";
      n.PodPhase = "Running";
      n.Ready = i % 3 != 0;
      n.Minion = "minion-" + std::to_string(i % 12);
      // Moves to the next third octet after 250 nodes. With 200 nodes it stays 0, and the last
      // address is 10.12.0.199.
      n.EndpointAddress.IP = "10.12." + std::to_string(i / 250) + "." + std::to_string(i % 250);
      n.EndpointAddress.FQDN = "node-" + std::to_string(i) + ".cluster-a.svc.example.internal";
      for (const char* p : {"http", "https", "metrics", "admin"}) {
        n.Ports.push_back(Box(v1::ProtoPort{.Name = p, .Protocol = "TCP", .Port = 8000 + i}));
      }
      l.Items.push_back(std::move(n));
    }
    return l;
  }();
  return list;
}

const std::vector<std::uint8_t>& Encoded() {
  static const auto bytes = *Ours().Marshal();
  return bytes;
}

// Parsing our own bytes gives libprotobuf the same data without a second builder. This holds only
// while the mirror schema keeps the same field numbers and types as ours.
const mirror::NodeStatusList& Theirs() {
  static const mirror::NodeStatusList list = [] {
    mirror::NodeStatusList m;
    m.ParseFromArray(Encoded().data(), static_cast<int>(Encoded().size()));
    return m;
  }();
  return list;
}

const std::string& Json() {
  static const std::string j = *Ours().MarshalJSON();
  return j;
}

// Lives outside the reporter as a function-local static; ReportRuns fills it and Finalize reads
// it.
std::map<std::string, double>& Times() {
  static std::map<std::string, double> t;
  return t;
}

// Encode and decode both count the encoded size per iteration, so their bytes per second can be
// compared across the two libraries. The name has no effect on the result.
void Record(benchmark::State& state, const std::string& name) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Encoded().size()));
  (void)name;
}

void BM_Encode_Ours(benchmark::State& state) {
  // Marshal returns a new buffer each time, so its allocation is part of the cost.
  for (auto _ : state) benchmark::DoNotOptimize(Ours().Marshal());
  Record(state, "encode");
}
void BM_Encode_Libprotobuf(benchmark::State& state) {
  // The string outlives the iterations, so its storage can be reused from one encode to the next.
  std::string out;
  for (auto _ : state) {
    out.clear();
    Theirs().SerializeToString(&out);
    benchmark::DoNotOptimize(out);
  }
  Record(state, "encode");
}
void BM_Decode_Ours(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh message per iteration keeps entries from piling up across decodes, and its
    // destruction is timed as well.
    trelvix::bench::NodeStatusList l;
    benchmark::DoNotOptimize(l.Unmarshal(Encoded()));
  }
  Record(state, "decode");
}
void BM_Decode_Libprotobuf(benchmark::State& state) {
  for (auto _ : state) {
    mirror::NodeStatusList l;
    benchmark::DoNotOptimize(l.ParseFromArray(Encoded().data(), static_cast<int>(Encoded().size())));
  }
  Record(state, "decode");
}
// No byte count is set for the JSON and text benchmarks, so they report time alone.
void BM_JsonDecode_Ours(benchmark::State& state) {
  for (auto _ : state) {
    trelvix::bench::NodeStatusList l;
    benchmark::DoNotOptimize(l.UnmarshalJSON(Json()));
  }
}
void BM_JsonDecode_Nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(Json()));
}
void BM_Text_Ours(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Ours().String());
}
void BM_Text_Libprotobuf(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Theirs().ShortDebugString());
}

BENCHMARK(BM_Encode_Ours);
BENCHMARK(BM_Encode_Libprotobuf);
BENCHMARK(BM_Decode_Ours);
BENCHMARK(BM_Decode_Libprotobuf);
BENCHMARK(BM_JsonDecode_Ours);
BENCHMARK(BM_JsonDecode_Nlohmann);
BENCHMARK(BM_Text_Ours);
BENCHMARK(BM_Text_Libprotobuf);

// Collects each run's time per iteration and prints ours / baseline at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The default time unit applies to all eight benchmarks, so any two of these values can be
    // divided without conversion.
    for (const auto& r : runs) Times()[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // These strings must match the registered function names exactly; a pair with an unknown name
    // is left out without a message.
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_Encode_Ours", "BM_Encode_Libprotobuf"},
        {"BM_Decode_Ours", "BM_Decode_Libprotobuf"},
        {"BM_JsonDecode_Ours", "BM_JsonDecode_Nlohmann"},
        {"BM_Text_Ours", "BM_Text_Libprotobuf"},
    };
    std::printf("\nratio ours / baseline (below 1 is faster):\n");
    for (const auto& [ours, base] : pairs) {
      auto a = Times().find(ours), b = Times().find(base);
      // Covers benchmarks removed by a filter and also prevents a division by zero.
      if (a == Times().end() || b == Times().end() || b->second == 0) continue;
      // Adding 3 steps over "BM_", so the first row is labelled "Encode_Ours". Times of 30 and 40
      // ns print 0.75.
      std::printf("  %-22s %.2f\n", ours + 3, a->second / b->second);
    }
  }
};

}  // namespace

// v1::Init runs before the benchmarks, whose inputs are built on first use. The reporter is passed
// by pointer and has to outlive the run.
int main(int argc, char** argv) {
  v1::Init();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
