// The file work of reconcile passes over 1,000 Divoz objects of 10 nodes each (node
// documents, atomic writes, links, the orphan scan), against the file system's own cost of
// the same writes, renames, links and listings, measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "apis/orvel/v1/register.h"
#include "apis/service/v1/register.h"
#include "controllers/orvel/divoz_reconciler.h"
#include "controllers/orvel/node_document.h"
#include "controllers/service/init.h"
#include "utils/merge/rules.h"

namespace {

namespace fs = std::filesystem;
using trelvix::apis::orvel::v1::Divoz;
using trelvix::controllers::orvel::DivozReconciler;
using trelvix::controllers::orvel::divozStepData;

// One pass over all objects handles 1,000 × 10 = 10,000 node documents, the figure behind both
// docs/s counters and the closing line in main.
constexpr int kObjects = 1000;
constexpr int kNodes = 10;

// Holds the input that both benchmarks share: a temporary directory and parsed objects, so parsing
// is never part of a measured loop.
struct Fixture {
  std::string dir;
  std::vector<Divoz> objects;
  size_t doc_bytes = 0;

  Fixture() {
    char tmpl[] = "/tmp/trelvix-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    dir = ::mkdtemp(tmpl);
    for (int i = 0; i < kObjects; ++i) {
      std::string name = fmt::format("inst-{}", i);
      std::string nodes;
      for (int n = 0; n < kNodes; ++n) {
        // Doubled braces print as single ones, and the leading comma is left out for node 0 so the
        // list stays valid JSON. Splitting i over two address parts keeps each within 0 to 255:
        // object 999, node 9 gets 10.3.249.9.
        nodes += fmt::format(
            R"({}{{"actual":"{}-{}","uid":"u-{}-{}","fqdn":"{}-{}.example","ip":"10.{}.{}.{}","ready":true,)"
            R"("labels":{{"zone":"z{}"}},"ports":[{{"name":"http","protocol":"TCP","port":8080}}],"raw":{{"k::v":{}}}}})",
            n == 0 ? "" : ",", name, n, i, n, name, n, i / 250, i % 250, n, n % 3, n);
      }
      std::string text = fmt::format(
          R"({{"metadata":{{"namespace":"ns","name":"{}","finalizers":["orvel.corvane.io/trelvix"]}},)"
          R"("instance":{{"actual":"{}","labels":{{"team":"t"}},"clusters":[{{"name":"c","actual":"{}-c",)"
          R"("limits":{{"cpu":"2"}},"nodes":[{}]}}]}}}})",
          name, name, name, nodes);
      Divoz d;
      if (!d.UnmarshalJSON(text)) std::abort();
      objects.push_back(std::move(d));
    }
    const auto& inst = objects[0].GetInstance();
    // Taken from node 0 of object 0 and used for every baseline write. Names grow from inst-0 to
    // inst-999, so this size stands in for the others and need not match each to the byte.
    doc_bytes = trelvix::controllers::orvel::calcContents(inst, *inst.GetClusters()[0],
                                                          *inst.GetClusters()[0]->GetNodes()[0])
                    ->size();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& TheFixture() {
  // Built on the first call, which each benchmark makes before its timed loop.
  static Fixture* f = new Fixture();
  return *f;
}

// Seconds of the last iteration of each benchmark, carried out to main. Zero means the benchmark
// did not run, for example because a filter left it out.
double g_reconcile_seconds = 0;
double g_baseline_seconds = 0;

// Runs the two file steps for each object, upsert first and then the orphan scan. The directory is
// kept between iterations and between calls of this function, so later passes meet the files of
// earlier ones.
void BM_ReconcileFilePasses(benchmark::State& state) {
  Fixture& f = TheFixture();
  DivozReconciler rec;
  rec.ControllerName = "trelvix";
  rec.DataDir = f.dir + "/reconcile";
  fs::create_directories(rec.DataDir + "/nodes");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (auto& d : f.objects) {
      // The same object serves as the state before and after, so a pass sees no change between the
      // two.
      divozStepData data{.divoz = &d, .divozBefore = &d};
      if (!rec.stepUpsertFiles(data) || !rec.stepDeleteOrphanedFiles(data))
        state.SkipWithError("step failed");
    }
    g_reconcile_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * kObjects * kNodes);
  // The library multiplies this by the iteration count and divides by the elapsed time: 10
  // iterations in 5 s give 20,000 docs/s.
  state.counters["docs/s"] =
      benchmark::Counter(kObjects * kNodes, benchmark::Counter::kIsIterationInvariantRate);
}

// The same system calls with a fixed document of the same size: open, write, rename, unlink,
// close, unlink, symlink, rename per node, and one listing per object.
void BM_FileSystemBaseline(benchmark::State& state) {
  Fixture& f = TheFixture();
  const std::string root = f.dir + "/baseline";
  const std::string doc(f.doc_bytes, 'x');
  fs::create_directories(root + "/nodes");
  // Made before the clock starts: open with O_CREAT does not create parent directories, and their
  // cost is not part of the comparison.
  for (int i = 0; i < kObjects; ++i)
    fs::create_directories(fmt::format("{}/instances/ns/inst-{}", root, i));
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kObjects; ++i) {
      const std::string inst = fmt::format("{}/instances/ns/inst-{}", root, i);
      for (int n = 0; n < kNodes; ++n) {
        const std::string file = fmt::format("{}/inst-{}-{}.example.yaml", inst, i, n);
        const std::string link = fmt::format("{}/nodes/inst-{}-{}.example.yaml", root, i, n);
        // The document is written under a temporary name and renamed over the final one, so a
        // reader sees the old or the new file but no partial one.
        int fd = ::open((file + ".tmp").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        if (::write(fd, doc.data(), doc.size()) < 0) state.SkipWithError("write");
        ::rename((file + ".tmp").c_str(), file.c_str());
        ::unlink((file + ".tmp").c_str());  // gone after the rename, as in the clean-up
        ::close(fd);
        ::unlink((link + ".tmp").c_str());
        // symlink fails when its name exists, hence the unlink before it. The rename then replaces
        // a link left by an earlier iteration in one step.
        if (::symlink(file.c_str(), (link + ".tmp").c_str()) != 0) state.SkipWithError("symlink");
        ::rename((link + ".tmp").c_str(), link.c_str());
      }
      // DoNotOptimize keeps the compiler from dropping the unused paths.
      for (const auto& e : fs::directory_iterator(inst)) benchmark::DoNotOptimize(e.path());
    }
    g_baseline_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["docs/s"] =
      benchmark::Counter(kObjects * kNodes, benchmark::Counter::kIsIterationInvariantRate);
}

// Wall time is used because CPU time would leave out any waiting on the disk.
BENCHMARK(BM_FileSystemBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReconcileFilePasses)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The four Init calls come before the benchmarks run, because the fixture parses its objects and
// computes a document inside the first of them.
int main(int argc, char** argv) {
  trelvix::apis::service::v1::Init();
  trelvix::apis::orvel::v1::Init();
  trelvix::utils::merge::InitGlobalOptions();
  trelvix::controllers::service::Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Both times must be set, or the ratio would divide by zero. With 0.5 s for reconcile and 0.25 s
  // for the baseline it prints 20000 documents/s and 2.00x.
  if (g_baseline_seconds > 0 && g_reconcile_seconds > 0) {
    std::printf(
        "reconcile file passes: %.0f node documents/s; %.2fx the file system's own cost (last "
        "iteration)\n",
        kObjects * kNodes / g_reconcile_seconds, g_reconcile_seconds / g_baseline_seconds);
  }
  return 0;
}
