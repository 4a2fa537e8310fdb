// Runtime figures on loopback against the in-process development API server:
//  1. watch event to reconcile call latency (p50, p99) over sequential updates of one Divoz
//     object, against the bare REST watch receiving the same events as the baseline;
//  2. resident memory of a cache holding Divoz-sized objects, against their JSON size.
// A plain executable: `runtime_bench [updates] [objects]`, both 10000 by default.

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devserver/server.h"
#include "devserver/yaml_json.h"
#include "platform/kube/client/rest_client.h"
#include "platform/kube/runtime/controller.h"
#include "platform/kube/runtime/informer.h"
#include "platform/kube/runtime/rest_api.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using SteadyTime = std::chrono::steady_clock::time_point;
namespace rt = trelvix::kube::runtime;
namespace client = trelvix::kube::client;

const rt::ResourceInfo kDivozes{{"orvel.corvane.io", "v1", "divozes"}, "Divoz", true};

// Exits with status 1 and does not unwind the stack, so destructors of the callers' locals do not
// run.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "runtime_bench: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a result or ends the program, which keeps the set-up code free of error branches. The
// overload below does the same for calls that return no value.
template <typename T>
T Must(trelvix::Result<T> r, const char* what) {
  if (!r) Die(fmt::format("{}: {}", what, r.error().What()));
  return std::move(*r);
}
void Must(trelvix::Status s, const char* what) {
  if (!s) Die(fmt::format("{}: {}", what, s.error().What()));
}

json ExampleDivoz() {
  std::ifstream in(TRELVIX_SOURCE_DIR "/examples/divoz-shop.yaml");
  std::stringstream text;
  text << in.rdbuf();
  auto docs = Must(trelvix::devserver::YamlDocumentsToJson(text.str()), "reading the example");
  // front() on an empty list is undefined, so this check has to come first.
  if (docs.empty()) Die("the example holds no document");
  return docs.front();
}

// When each resource version was seen by whoever watches.
class Arrivals {
 public:
  // The time is taken before the lock, so waiting for the mutex adds nothing to the latency.
  // emplace keeps the first time if the same version is seen again.
  void Seen(const std::string& rv) {
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    seen_.emplace(rv, now);
    cv_.notify_all();
  }
  // Waits at most 10 s for one version. The predicate looks in the map, so an arrival that came
  // before the call is found at once and no wake-up is lost.
  bool Wait(const std::string& rv, SteadyTime& at) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return seen_.count(rv) > 0; })) return false;
    at = seen_[rv];
    // Drive has one update under way at a time, so older entries are of no more use and the map
    // stays small.
    seen_.clear();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, SteadyTime> seen_;
};

// A request carries only a name, so the version is read from the informer's store. As updates come
// one by one, the version in the store is the one Drive is waiting for. An object no longer in the
// store records nothing.
class Recorder final : public rt::Reconciler {
 public:
  Recorder(const rt::Informer& informer, Arrivals& arrivals)
      : informer_(informer), arrivals_(arrivals) {}
  trelvix::Result<rt::ReconcileResult> Reconcile(const rt::Request& req) override {
    if (auto item = informer_.store().Get(req.NamespacedName))
      arrivals_.Seen(item->meta.resource_version);
    return rt::ReconcileResult{};
  }

 private:
  // Both are references, so the informer and the arrivals must outlive the controller that holds
  // this reconciler. Runtime declares them first for that reason.
  const rt::Informer& informer_;
  Arrivals& arrivals_;
};

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
};

// Updates the object `n` times, one at a time, each waiting for its arrival.
Figures Drive(trelvix::devserver::DevServer& server, Arrivals& arrivals, int n) {
  auto& store = server.store();
  auto type = store.FindType("orvel.corvane.io", "v1", "divozes");
  if (!type) Die("divozes are not served");
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    // Read again in each round so that the update carries the current resource version; an API
    // server refuses one based on an older version.
    json obj = Must(store.Get(*type, "v1", "default", "shop"), "get");
    // A new label value per round makes each update a real change of the object.
    obj["instance"]["labels"]["revision"] = std::to_string(i);
    // The clock starts before the update, so the store's own work counts in both the baseline and
    // the runtime figures.
    SteadyTime t0 = std::chrono::steady_clock::now();
    json updated = Must(store.Update(*type, "v1", "default", "shop", std::move(obj)), "update");
    SteadyTime at;
    // The returned object names the version that watchers will receive, which ties this wait to
    // this very update.
    if (!arrivals.Wait(updated["metadata"]["resourceVersion"].get<std::string>(), at)) {
      Die(fmt::format("update {} never arrived", i));
    }
    us.push_back(std::chrono::duration<double, std::micro>(at - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Picks by position in the sorted samples: 10,000 samples at 0.50 give index 5,000. The upper
  // bound keeps p = 1 inside the list. At least one sample is needed, since size() - 1 would wrap
  // on an empty one.
  auto pct = [&](double p) {
    return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))];
  };
  return {pct(0.50), pct(0.99)};
}

// Measures the path without informer, cache or controller: the watch callback itself records the
// arrival.
Figures BareWatch(trelvix::devserver::DevServer& server, std::shared_ptr<client::Connection> conn,
                  int n) {
  Arrivals arrivals;
  // The reader thread uses these locals by reference. It is declared after them, so it is
  // destroyed, and thereby joined, first.
  std::stop_source stop;
  client::RESTClient divozes(conn, kDivozes.gvr);
  std::jthread reader([&] {
    client::ListOptions o;
    // Starting from the current version asks for later changes only, not for the object as it
    // already stands.
    o.resource_version = std::to_string(server.store().CurrentResourceVersion());
    (void)divozes.Watch("", o, stop.get_token(), [&](const client::WatchEvent& e) {
      // An event without readable metadata is filed under the empty version, which no wait asks
      // for.
      auto meta = rt::MetadataOf(e.object);
      arrivals.Seen(meta ? meta->resource_version : "");
      return true;
    });
  });
  // Polls for up to 500 × 2 ms = 1 s, because an update made before the watch has picked its
  // starting version could be missed. After that it goes on, and an unseen update ends at the 10 s
  // limit of Wait.
  for (int i = 0; i < 500 && server.OpenWatches() == 0; ++i) std::this_thread::sleep_for(2ms);
  // max keeps one update for small runs: n = 5 would give 5 / 10 = 0 and leave Drive without a
  // sample.
  Drive(server, arrivals, std::max(1, n / 10));  // warm-up
  Figures f = Drive(server, arrivals, n);
  // The watch listens to this source and not to the thread's own token, so without this request
  // the join at return would wait for a watch nobody has stopped.
  stop.request_stop();
  return f;
}

// Measures the whole path: watch event, informer store, controller, then Recorder, which reads the
// store and records the arrival.
Figures Runtime(trelvix::devserver::DevServer& server, std::shared_ptr<client::Connection> conn,
                int n) {
  Arrivals arrivals;
  rt::InformerOptions io;
  io.resource = kDivozes;
  io.type = typeid(json);
  io.decode = rt::DecoderFor<json>([](std::string_view t) -> trelvix::Result<json> { return json::parse(t); });
  rt::Informer informer(rt::NewRestApi(conn), std::move(io));
  rt::Controller controller(rt::ControllerOptions{.name = "divoz"},
                            std::make_shared<Recorder>(informer, arrivals));
  // Connected before either thread starts, so the controller is in place when the first events
  // come.
  controller.Watch(informer);
  // Both threads are declared after the informer and the controller, so they are joined before the
  // objects they run on are destroyed.
  std::jthread informer_thread([&](std::stop_token s) { informer.Run(s); });
  std::jthread controller_thread([&](std::stop_token s) { controller.Run(s); });
  if (!informer.WaitForSync(informer_thread.get_stop_token())) Die("no sync");
  // Sync covers the initial list only; the updates should start once the watch that follows it is
  // open.
  for (int i = 0; i < 500 && server.OpenWatches() == 0; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(50ms);             // the first pass over the listed object
  Drive(server, arrivals, std::max(1, n / 10));  // warm-up
  Figures f = Drive(server, arrivals, n);
  // The consumer is told to stop before its source. The joins follow at return in reverse order of
  // declaration, the controller thread first.
  controller_thread.request_stop();
  informer_thread.request_stop();
  return f;
}

// The first two numbers of statm are total and resident size, counted in pages: 2,560 resident
// pages of 4,096 bytes are 10 MiB. An unreadable file leaves 0.
size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void CacheMemory(int objects) {
  json base = ExampleDivoz();
  base["metadata"]["creationTimestamp"] = "2026-01-01T00:00:00Z";
  rt::Decoder decode =
      rt::DecoderFor<json>([](std::string_view t) -> trelvix::Result<json> { return json::parse(t); });
  // Returns free heap pages to the system, so that memory freed earlier does not count. Doing it
  // before both readings makes them comparable.
  malloc_trim(0);
  size_t before = ResidentBytes();
  rt::Store store(typeid(json));
  size_t json_bytes = 0;
  for (int i = 0; i < objects; ++i) {
    // Built as text and parsed, as an object arrives from the server.
    json variant = base;
    // Each object needs its own name, or the store would replace an entry in place of adding one.
    variant["metadata"]["name"] = fmt::format("shop-{:05}", i);
    variant["metadata"]["resourceVersion"] = std::to_string(100000 + i);
    variant["metadata"]["uid"] = fmt::format("6f1c2b1e-0000-4000-8000-{:012}", i);
    variant["instance"]["actual"] = fmt::format("shop-{:05}", i);
    std::string text = variant.dump();
    json_bytes += text.size();
    auto decoded = Must(decode(text), "decode");
    // Moved, not copied, so the store ends up with the only decoded copy.
    store.Upsert({std::move(decoded.meta), std::move(decoded.object), {}});
  }
  malloc_trim(0);
  size_t after = ResidentBytes();
  // The values are unsigned, so a shrunken process would wrap to a huge number; it counts as 0
  // instead.
  double resident = static_cast<double>(after > before ? after - before : 0);
  fmt::print(
      "cache memory: {} objects, JSON {:.1f} KiB ({} B each), resident {:.1f} KiB ({:.0f} B each), "
      "resident/JSON {:.2f}\n",
      store.Size(), json_bytes / 1024.0, json_bytes / objects, resident / 1024.0,
      resident / objects, resident / static_cast<double>(json_bytes));
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, which the check below turns into the usage message.
  int updates = argc > 1 ? std::atoi(argv[1]) : 10000;
  int objects = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (updates <= 0 || objects <= 0) Die("usage: runtime_bench [updates] [objects]");

  // The memory figure first, before the server and clients add their own allocations.
  CacheMemory(objects);

  trelvix::devserver::ServerOptions so;
  so.crd_files = {TRELVIX_SOURCE_DIR "/deploy/crd-divoz.yaml"};
  trelvix::devserver::DevServer server(so);
  Must(server.Start(), "starting the server");
  auto type = server.store().FindType("orvel.corvane.io", "v1", "divozes");
  if (!type) Die("divozes are not served");
  // Drive looks for the name shop in the namespace default, so the example must create exactly
  // that object.
  Must(server.store().Create(*type, "v1", "default", ExampleDivoz()), "creating the object");

  client::RESTConfig cfg;
  cfg.host = server.Url();
  auto conn = Must(client::Connection::New(cfg), "connecting");

  // Both runs use the same server, connection and object, one after the other, so the ratio
  // printed below compares only the two ways of receiving an event.
  Figures bare = BareWatch(server, conn, updates);
  Figures runtime = Runtime(server, conn, updates);
  fmt::print("watch event to reconcile over {} updates: p50 {:.0f} us, p99 {:.0f} us\n", updates,
             runtime.p50_us, runtime.p99_us);
  fmt::print("bare REST watch (baseline):             p50 {:.0f} us, p99 {:.0f} us\n", bare.p50_us,
             bare.p99_us);
  fmt::print("runtime/baseline: p50 {:.2f}, p99 {:.2f}\n", runtime.p50_us / bare.p50_us,
             runtime.p99_us / bare.p99_us);
  // By now both functions have joined their threads, so no watch of theirs is still running.
  server.Stop();
  return 0;
}
