// Node documents of clusters of 10 to 10,000 nodes, next to yaml-cpp's emitter writing
// the same document (loaded from our output, so it holds the same data) in the same run.
// Each document lists every node of its cluster, so its size grows with the cluster; the
// time per output byte shows whether the cost stays linear in that size.

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <map>
#include <string>

#include "controllers/orvel/node_document.h"

namespace {

namespace ov1 = trelvix::apis::orvel::v1;

// One instance with one cluster of `n` nodes: labels, flags, settings and raw values at
// every level, a few ports per node, and endpoints with every node or a shard as backends.
std::string InstanceJSON(int n) {
  std::string j = R"({"actual":"shop","uid":"0b6f7c1e-inst","labels":{"team":"payments",
    "tier":"prod"},"annotations":{"owner":"ops@example.test"},"flags":{"tls":true,
    "replicas":3},"settings":{"db::pool":{"min":2,"max":20},"log::level":"info"},
    "raw":{"profile::shop::size":10,"profile::shop::name":"shop"},"clusters":[{"name":"db",
    "actual":"shop-db","uid":"0b6f7c1e-db","labels":{"tier":"db","zone":"a"},
    "limits":{"cpu":"2","ram":"4Gi"},"settings":{"db::pool":{"max":40}},
    "raw":{"profile::db::size":)";
  j += std::to_string(n) + R"(},"nodes":[)";
  for (int i = 0; i < n; ++i) {
    const std::string s = std::to_string(i);
    if (i > 0) j += ',';
    j += R"({"actual":"shop-db-)" + s + R"(","uid":"0b6f7c1e-node-)" + s +
         R"(","labels":{"index":")" + s + R"(","rack":"r)" + std::to_string(i % 16) +
         R"("},"annotations":{"note":"line one\nline two\n"},"flags":{"primary":)" +
         (i == 0 ? "true" : "false") + R"(},"ip":"10.1.)" + std::to_string(i / 250) + "." +
         std::to_string(i % 250) + R"(","fqdn":"shop-db-)" + s +
         R"(.db.shop.svc.cluster.local","ready":)" + (i % 5 ? "true" : "false") +
         R"(,"minion":"minion-)" + std::to_string(i % 12) +
         R"(","ports":[{"name":"pg","protocol":"TCP","port":5432},{"name":"metrics",
         "protocol":"TCP","port":9187}],"raw":{"profile::db::weight":)" +
         s + "}}";
  }
  j += R"(],"endpoints":[{"name":"primary","labels":{"role":"rw"},"addresses":[{"ip":
    "192.0.2.10","fqdn":"db.shop.test"}],"ports":[{"name":"pg","protocol":"TCP","port":5432}],
    "backends":[)";
  for (int i = 0; i < n; ++i) {
    if (i > 0) j += ',';
    j += R"({"node":"shop-db-)" + std::to_string(i) + R"("})";
  }
  j += "]}";
  for (int k = 0; k < 4; ++k) {
    j += R"(,{"name":"shard-)" + std::to_string(k) + R"(","backends":[)";
    bool first = true;
    for (int i = k; i < n; i += 4) {
      if (!first) j += ',';
      first = false;
      j += R"({"node":"shop-db-)" + std::to_string(i) + R"("})";
    }
    j += "]}";
  }
  j += "]}]}";
  return j;
}

struct Fixture {
  ov1::InstanceDivozStructured instance;
  std::string document;  // of the middle node, for sizes and the baseline
  YAML::Node loaded;
};

const Fixture& FixtureOf(int n) {
  static std::map<int, Fixture> fixtures;
  auto it = fixtures.find(n);
  if (it != fixtures.end()) return it->second;
  Fixture f;
  if (auto r = f.instance.UnmarshalJSON(InstanceJSON(n)); !r) {
    std::fprintf(stderr, "fixture: %s\n", r.error().What().c_str());
    std::abort();
  }
  const auto& cluster = *f.instance.Clusters[0];
  auto doc = trelvix::controllers::orvel::calcContents(f.instance, cluster,
                                                       *cluster.Nodes[cluster.Nodes.size() / 2]);
  if (!doc) {
    std::fprintf(stderr, "calcContents: %s\n", doc.error().What().c_str());
    std::abort();
  }
  f.document = std::move(*doc);
  f.loaded = YAML::Load(f.document);
  return fixtures.emplace(n, std::move(f)).first->second;
}

void Sized(benchmark::State& state, size_t bytes) {
  const auto docs = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["docs"] = benchmark::Counter(docs, benchmark::Counter::kIsRate);
  state.counters["out_bytes"] = static_cast<double>(bytes);
}

// The whole document: merges, views, JSON form, generic value, YAML.
void BM_CalcContents(benchmark::State& state) {
  const Fixture& f = FixtureOf(static_cast<int>(state.range(0)));
  const auto& cluster = *f.instance.Clusters[0];
  const auto& node = *cluster.Nodes[cluster.Nodes.size() / 2];
  for (auto _ : state) {
    benchmark::DoNotOptimize(trelvix::controllers::orvel::calcContents(f.instance, cluster, node));
  }
  Sized(state, f.document.size());
}

// yaml-cpp writing the same document from a ready YAML::Node: emission alone, no merge,
// no JSON, no key sorting. A lower bound of what a yaml-cpp based path would cost.
void BM_YamlCppEmit(benchmark::State& state) {
  const Fixture& f = FixtureOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    YAML::Emitter out;
    out.SetIndent(4);
    out << f.loaded;
    benchmark::DoNotOptimize(out.c_str());
  }
  Sized(state, f.document.size());
}

// Every document of the cluster, as a pass writes them (the shared `nodes` view written
// once); reported per document, the middle node's size standing for all.
void BM_ClusterDocuments(benchmark::State& state) {
  const Fixture& f = FixtureOf(static_cast<int>(state.range(0)));
  const auto& cluster = *f.instance.Clusters[0];
  for (auto _ : state) {
    trelvix::controllers::orvel::ClusterDocuments docs(f.instance, cluster);
    for (const auto& node : cluster.Nodes) benchmark::DoNotOptimize(docs.Contents(*node));
  }
  state.counters["docs"] = benchmark::Counter(
      static_cast<double>(state.iterations() * cluster.Nodes.size()), benchmark::Counter::kIsRate);
}

// A pass over 3,000 nodes writes gigabytes: the pass stops at 1,000.
BENCHMARK(BM_CalcContents)->Arg(10)->Arg(100)->Arg(250)->Arg(1000)->Arg(3000)->Arg(10000);
BENCHMARK(BM_ClusterDocuments)->Arg(10)->Arg(100)->Arg(250)->Arg(1000);
BENCHMARK(BM_YamlCppEmit)->Arg(10)->Arg(100)->Arg(250)->Arg(1000)->Arg(3000)->Arg(10000);

// Prints, per cluster size, documents per second, yaml-cpp time / ours and ns per byte.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Single runs, or the mean of repetitions, which is reported after them.
      const bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
      if ((r.run_type != Run::RT_Iteration && !mean) || r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      const int n = std::stoi(r.run_name.args);
      times_[name][n] = r.GetAdjustedRealTime() * 1e-9 *
                        (r.time_unit == benchmark::kNanosecond    ? 1
                         : r.time_unit == benchmark::kMicrosecond ? 1e3
                         : r.time_unit == benchmark::kMillisecond ? 1e6
                                                                  : 1e9);
      auto b = r.counters.find("out_bytes");
      if (b != r.counters.end()) bytes_[n] = b->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%6s %10s %10s %12s %12s %10s %12s\n", "nodes", "doc bytes", "docs/s", "ns/byte",
                "yaml-cpp ns/b", "speed-up", "pass docs/s");
    for (const auto& [n, ours] : times_["BM_CalcContents"]) {
      const double bytes = bytes_[n];
      const auto base = times_["BM_YamlCppEmit"].find(n);
      const double theirs = base == times_["BM_YamlCppEmit"].end() ? 0 : base->second;
      const auto pass = times_["BM_ClusterDocuments"].find(n);
      const double pass_rate = pass == times_["BM_ClusterDocuments"].end() ? 0 : n / pass->second;
      std::printf("%6d %10.0f %10.0f %12.2f %12.2f %9.2fx %12.0f\n", n, bytes, 1 / ours,
                  ours * 1e9 / bytes, theirs * 1e9 / bytes, theirs / ours, pass_rate);
    }
    std::printf("speed-up: yaml-cpp emission time / calcContents time (goal: at least 3)\n");
    const auto& cc = times_["BM_CalcContents"];
    if (cc.count(100) != 0 && bytes_[100] > 0) {
      const double base = cc.at(100) / bytes_[100];
      for (int n : {3000, 10000}) {
        if (cc.count(n) == 0) continue;
        std::printf("ns/byte at %d / at 100: %.2f (goal: at most 1.5)\n", n,
                    cc.at(n) / bytes_[n] / base);
      }
    }
    std::printf("pass docs/s: the documents of the whole cluster, made as a pass makes them\n");
  }

 private:
  std::map<std::string, std::map<int, double>> times_;  // seconds per document
  std::map<int, double> bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
