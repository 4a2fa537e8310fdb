/*
 * Exercises the metrics text, the manager's life from creation to shutdown, the finalizer helpers
 * and the signal handling. Metrics output is handed to the Python Prometheus parser, so the format
 * is judged by an independent reader and the tests need python3 with that module. The manager
 * tests use real HTTP on loopback ports but a fake API and a fake clock shared by both, so
 * back-off ends only when a test steps the clock. Results that arrive on other threads are awaited
 * by bounded polling.
 */
#include "platform/kube/runtime/manager.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/kube/runtime/finalizer.h"
#include "platform/kube/runtime/metrics/process.h"
#include "platform/kube/runtime/metrics/runtime_metrics.h"
#include "platform/kube/runtime/signals.h"
#include "platform/kube/runtime/testing/fake_api.h"
#include "platform/kube/runtime/testing/prometheus_text.h"

namespace trelvix::kube::runtime {
namespace {

using namespace std::chrono_literals;

// The smallest type a cache can hold here: the name is enough to show which object reached the
// reconciler.
struct Thing {
  std::string name;
};
// Only metadata.name survives a round trip: {"metadata":{"name":"a"}} decodes to a Thing named "a"
// and encodes back to the same text.
Codec<Thing> ThingCodec() {
  return {[](std::string_view text) -> Result<Thing> {
            return Thing{nlohmann::json::parse(text)["metadata"]["name"]};
          },
          [](const Thing& t) -> Result<std::string> {
            return nlohmann::json{{"metadata", {{"name", t.name}}}}.dump();
          }};
}

// Runs the real Prometheus text parser over text; returns a line per family: name, type,
// number of samples, then the help text and the first sample's labels as JSON.
std::string ParseWithPrometheusClient(const std::string& text) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/trelvix-metrics-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Only the unique name is needed; the stream below opens the file again by path.
  close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python reads it.
  std::ofstream(path) << text;
  // The last pair of braces takes the file path. Standard error is merged into the output so that
  // a Python traceback appears in the failure message.
  std::string cmd = fmt::format(
      "/usr/bin/python3 -c 'import json, sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as p\n"
      "for f in p(open(sys.argv[1]).read()):\n"
      "  print(f.name, f.type, len(f.samples), json.dumps(f.documentation), json.dumps(f.samples[0].labels if "
      "f.samples else None))' {} 2>&1",
      path);
  std::string out;
  // If the pipe can't be opened the result stays empty, and the callers' searches for family names
  // then fail.
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // A non-zero exit status means that Python or the parser rejected the text.
    EXPECT_EQ(pclose(pipe), 0) << out;
  }
  std::remove(path);
  return out;
}

TEST(Metrics, TextIsReadByThePrometheusParser) {
  metrics::Registry reg;
  // The help text holds a newline and a backslash, and the label value below adds quotes: the
  // characters that need escaping in the text format.
  auto c = reg.Counter("things_total", "Things seen,\nby \\kind.", {"kind"});
  ASSERT_TRUE(c);
  (*c)->WithLabelValues({"a \"quoted\"\nvalue\\"}).Inc(2);
  auto g = reg.Gauge("depth", "Depth.");
  ASSERT_TRUE(g);
  (*g)->WithLabelValues({}).Set(-1.5);
  auto h = reg.Histogram("latency_seconds", "Latency.", {"op"});
  ASSERT_TRUE(h);
  auto& series = (*h)->WithLabelValues({"get"});
  // Two of the four values are at most 0.005, one of them exactly on the bound, and 20 is there to
  // land in the high end. That gives the counts 2 and 4 checked at the end.
  for (double v : {0.001, 0.005, 0.3, 20.0}) series.Observe(v);
  reg.AddCollector(std::make_shared<metrics::ProcessCollector>());

  std::string text = reg.Text();
  std::string parsed = ParseWithPrometheusClient(text);
  // The parser strips "_total" from a counter's family name, hence "things". The escapes in the
  // expected text come from json.dumps, which shows that the original characters came through.
  EXPECT_NE(parsed.find(R"(things counter 1 "Things seen,\nby \\kind." {"kind": "a \"quoted\"\nvalue\\"})"),
            std::string::npos)
      << parsed;
  EXPECT_NE(parsed.find("depth gauge 1"), std::string::npos) << parsed;
  // 11 default buckets + Inf, sum and count
  EXPECT_NE(parsed.find("latency_seconds histogram 14"), std::string::npos) << parsed;
  // "process_cpu_seconds" also lacks its "_total" here, for the same reason as "things".
  for (const char* name : {"process_cpu_seconds", "process_resident_memory_bytes", "process_start_time_seconds",
                           "process_open_fds"}) {
    EXPECT_NE(parsed.find(name), std::string::npos) << name << "\n" << parsed;
  }
  // The le bound is inclusive and buckets are cumulative.
  EXPECT_NE(text.find("latency_seconds_bucket{op=\"get\",le=\"0.005\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("latency_seconds_bucket{op=\"get\",le=\"+Inf\"} 4\n"), std::string::npos) << text;
}

// Registering a family again succeeds only when it agrees with the first one; a different type or
// different label names is refused. The last three cases are bad names: a leading digit, "le",
// which histograms use for bucket bounds, and a label starting with two underscores.
TEST(Metrics, RegistrationErrors) {
  metrics::Registry reg;
  ASSERT_TRUE(reg.Counter("a_total", "A.", {"x"}));
  EXPECT_TRUE(reg.Counter("a_total", "A.", {"x"})) << "same family again is fine";
  EXPECT_FALSE(reg.Gauge("a_total", "A.", {"x"}));
  EXPECT_FALSE(reg.Counter("a_total", "A.", {"y"}));
  EXPECT_FALSE(reg.Counter("1bad", "B."));
  EXPECT_FALSE(reg.Histogram("h", "H.", {"le"}));
  EXPECT_FALSE(reg.Counter("c", "C.", {"__reserved"}));
}

// Uses the process-wide registry, so the exact count of 2 relies on no other test in this binary
// recording the same code, method and host. The labels come out in alphabetical order, not in
// argument order.
TEST(Metrics, RestClientHookCountsByCodeMethodHost) {
  metrics::RecordRestRequest("200", "GET", "127.0.0.1:6443");
  metrics::RecordRestRequest("200", "GET", "127.0.0.1:6443");
  std::string text = metrics::DefaultRegistry().Text();
  EXPECT_NE(text.find("rest_client_requests_total{code=\"200\",host=\"127.0.0.1:6443\",method=\"GET\"} 2"),
            std::string::npos)
      << text;
}

struct Http {
  int code;
  std::string body;
};
// Code 0 stands for no HTTP answer at all, which the shutdown check relies on.
Http Fetch(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Get(path.c_str());
  if (!r) return {0, ""};
  return {r->status, r->body};
}

// Members are built in this order, so clock exists when api takes it. The manager holds a bare
// pointer to reg; a manager local to a test body is gone before the fixture is destroyed.
class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<testing::FakeApi> api = std::make_shared<testing::FakeApi>(clock);
  metrics::Registry reg;

  // Port 0 lets the system choose free ports, so tests don't collide with each other or with other
  // programs.
  Result<std::unique_ptr<Manager>> Make(std::string metrics_addr = "127.0.0.1:0",
                                        std::string health_addr = "127.0.0.1:0") {
    ManagerOptions o;
    o.metrics_bind_address = std::move(metrics_addr);
    o.health_probe_bind_address = std::move(health_addr);
    // A registry per test makes the counts start from zero.
    o.registry = &reg;
    o.clock = clock;
    return Manager::New(api, std::move(o));
  }
};

// The first manager stays alive for the whole test and so keeps both of its ports taken.
TEST_F(ManagerTest, BusyAddressFailsCreation) {
  auto first = Make();
  ASSERT_TRUE(first);
  std::string busy = fmt::format("127.0.0.1:{}", (*first)->MetricsPort());
  struct Case {
    std::string metrics, health, want;
  };
  // In the second case metrics are off, so creation gets as far as the probe address. The third
  // has a port that isn't a number and fails in the same way as a busy one.
  std::vector<Case> cases = {
      {busy, "0", "unable to listen on metrics address " + busy},
      {"0", fmt::format("127.0.0.1:{}", (*first)->HealthPort()), "unable to listen on health probe address"},
      {"127.0.0.1:notaport", "0", "unable to listen on metrics address"},
  };
  for (const auto& c : cases) {
    auto m = Make(c.metrics, c.health);
    ASSERT_FALSE(m) << c.metrics << " " << c.health;
    // Looks for the wanted text inside the message because the underlying error is appended after
    // it.
    EXPECT_NE(m.error().What().find(c.want), std::string::npos) << m.error().What();
  }
}

// Port 0 in the answer means that no server exists, unlike port 0 in an address, which asks for
// any free port.
TEST_F(ManagerTest, ZeroDisablesAListener) {
  auto m = Make("0", "0");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->MetricsPort(), 0);
  EXPECT_EQ((*m)->HealthPort(), 0);
}

TEST_F(ManagerTest, ProbesMetricsAndReconcile) {
  // The API is down at first, so the cache is not ready until the clock moves on.
  api->PushList(std::unexpected(Error("connection refused")));
  // The second list succeeds with the single object "a", so exactly one reconcile is expected.
  api->PushList(testing::Page({testing::Obj("ns", "a", "1")}, "1"));
  auto made = Make();
  ASSERT_TRUE(made);
  Manager& m = **made;
  ResourceInfo res{{"example.com", "v1", "things"}, "Thing", true};
  ASSERT_TRUE(m.RegisterType<Thing>(res, ThingCodec()));
  ASSERT_TRUE(m.AddReadyzCheck("ping", Ping));
  EXPECT_FALSE(m.AddReadyzCheck("ping", Ping)) << "names are unique";
  // Fails on purpose, to show how a broken check looks in the summary and when asked for by name.
  ASSERT_TRUE(m.AddHealthzCheck("broken", [] { return Status(Fail("disk full")); }));

  // Guards reconciled, which the controller's thread appends to while the test thread polls it.
  std::mutex mu;
  std::vector<std::string> reconciled;
  struct Rec : Reconciler {
    std::mutex* mu;
    std::vector<std::string>* seen;
    const Client* client;
    Result<ReconcileResult> Reconcile(const Request& r) override {
      Thing t;
      auto got = client->Get<Thing>(r.NamespacedName, t);
      std::lock_guard l(*mu);
      // A failed read records its error text instead of the name, so the final comparison with "a"
      // would show what went wrong.
      seen->push_back(got ? t.name : got.error().What());
      return ReconcileResult{};
    }
  };
  auto rec = std::make_shared<Rec>();
  rec->mu = &mu;
  rec->seen = &reconciled;
  rec->client = &m.GetClient();
  ASSERT_TRUE(m.AddController<Thing>("thing", rec));
  EXPECT_FALSE(m.AddController<Thing>("thing", rec)) << "controller names are unique";

  std::stop_source stop;
  Status result;
  // Start blocks until the stop, so it gets its own thread; result may be read only after that
  // thread is joined.
  std::jthread run([&] { result = m.Start(stop.get_token()); });
  // The clock has not moved yet, so the informer can't have got past the failed first list. The
  // listener has been open since creation, so the request need not wait for Start.
  auto before = Fetch(m.HealthPort(), "/readyz?verbose");
  EXPECT_EQ(before.code, 500);
  EXPECT_EQ(before.body, "[-]cache-sync failed: reason withheld\n[+]ping ok\nreadyz check failed\n");
  // Each round moves the fake clock by a second but sleeps only a millisecond, so even a long
  // back-off passes quickly. The limit of 5000 rounds keeps a broken informer from hanging the
  // test.
  for (int i = 0; i < 5000 && !api->IsIdle(); ++i) {
    clock->Step(1s);  // ends the informer's back-off wait
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(api->IsIdle());
  // Having the list doesn't mean the reconciler has run, as that happens on another thread; allow
  // about two seconds for it.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard l(mu);
      if (!reconciled.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }

  struct Case {
    std::string path;
    int code;
    std::string body;
  };
  // A passing summary is just "ok" unless verbose is given, while a failing one lists the checks
  // anyway and withholds reasons. Asking for one check by name does give its reason, and an
  // unknown name is a 404.
  std::vector<Case> cases = {
      {"/readyz", 200, "ok"},
      {"/readyz?verbose", 200, "[+]cache-sync ok\n[+]ping ok\nreadyz check passed\n"},
      {"/readyz?verbose&exclude=cache-sync", 200, "[+]cache-sync excluded: ok\n[+]ping ok\nreadyz check passed\n"},
      {"/readyz/ping", 200, "ok"},
      {"/readyz/nothing", 404, "404 page not found\n"},
      {"/healthz", 500, "[-]broken failed: reason withheld\nhealthz check failed\n"},
      {"/healthz/broken", 500, "internal server error: disk full\n"},
  };
  for (const auto& c : cases) {
    auto r = Fetch(m.HealthPort(), c.path);
    EXPECT_EQ(r.code, c.code) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }

  // The pass is counted after the reconciler returns: wait for the count, not for the call.
  const std::string counted = "controller_runtime_reconcile_total{controller=\"thing\",result=\"success\"} 1";
  auto metrics_answer = Fetch(m.MetricsPort(), "/metrics");
  for (int i = 0; i < 5000 && metrics_answer.body.find(counted) == std::string::npos; ++i) {
    std::this_thread::sleep_for(1ms);
    metrics_answer = Fetch(m.MetricsPort(), "/metrics");
  }
  EXPECT_EQ(metrics_answer.code, 200);
  std::string parsed = ParseWithPrometheusClient(metrics_answer.body);
  for (const char* name : {"controller_runtime_reconcile counter", "controller_runtime_reconcile_errors counter",
                           "controller_runtime_reconcile_time_seconds histogram", "workqueue_depth gauge",
                           "workqueue_adds counter", "workqueue_retries counter",
                           "workqueue_queue_duration_seconds histogram", "workqueue_work_duration_seconds histogram",
                           "process_cpu_seconds counter", "controller_runtime_reconcile_panics counter",
                           "controller_runtime_terminal_reconcile_errors counter",
                           "controller_runtime_active_workers gauge", "controller_runtime_max_concurrent_reconciles gauge",
                           "workqueue_unfinished_work_seconds gauge",
                           "workqueue_longest_running_processor_seconds gauge"}) {
    EXPECT_NE(parsed.find(name), std::string::npos) << name << "\n" << parsed;
  }
  EXPECT_NE(metrics_answer.body.find(counted), std::string::npos);
  // The queue's series carry the controller as well as the queue name.
  nlohmann::json families = testing::ParsePrometheusText(metrics_answer.body);
  // One object queued once gives exactly 1; a second add or a missing controller label would fail
  // here.
  EXPECT_EQ(testing::SampleValue(families, "workqueue_adds", "workqueue_adds_total",
                                 {{"name", "thing"}, {"controller", "thing"}}),
            1.0)
      << families.dump();
  for (const char* family : {"workqueue_depth", "workqueue_adds", "workqueue_retries", "workqueue_queue_duration_seconds",
                             "workqueue_work_duration_seconds", "workqueue_unfinished_work_seconds",
                             "workqueue_longest_running_processor_seconds"}) {
    // Must come before the indexing below, because operator[] on a non-const JSON object inserts a
    // null for a missing key.
    ASSERT_TRUE(families.contains(family)) << family;
    ASSERT_FALSE(families[family]["samples"].empty()) << family;
    for (const auto& sample : families[family]["samples"]) {
      EXPECT_EQ(sample["labels"].value("name", ""), "thing") << sample.dump();
      EXPECT_EQ(sample["labels"].value("controller", ""), "thing") << sample.dump();
    }
  }
  // The reconcile-time buckets reach a minute.
  EXPECT_NE(metrics_answer.body.find("controller_runtime_reconcile_time_seconds_bucket{controller=\"thing\",le=\"60\"} 1"),
            std::string::npos)
      << metrics_answer.body;

  stop.request_stop();
  // Joining first makes result complete and visible to this thread, and proves that Start does
  // return after a stop.
  run.join();
  EXPECT_TRUE(result) << result.error().What();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(reconciled, std::vector<std::string>{"a"});
  }
  EXPECT_EQ(Fetch(m.HealthPort(), "/readyz").code, 0) << "servers are closed after Start returns";
}

TEST(Finalizers, AddAndRemoveReportChanges) {
  // Has just the getter and setter through which the finalizer helpers reach the list, so no real
  // API object is needed.
  struct Obj {
    std::vector<std::string> f;
    const std::vector<std::string>& GetFinalizers() const { return f; }
    void SetFinalizers(std::vector<std::string> v) { f = std::move(v); }
  };
  // "x" is there twice so that removal must take out both copies. Adding "y" gives x, keep, x, y,
  // and removing "x" leaves keep, y; a second removal then has nothing to change and returns
  // false.
  Obj o{{"x", "keep", "x"}};
  EXPECT_FALSE(AddFinalizer(o, "x"));
  EXPECT_TRUE(AddFinalizer(o, "y"));
  EXPECT_TRUE(RemoveFinalizer(o, "x"));
  EXPECT_EQ(o.f, (std::vector<std::string>{"keep", "y"}));
  EXPECT_FALSE(RemoveFinalizer(o, "x"));
  EXPECT_TRUE(ContainsFinalizer(o, "y"));
}

TEST(Signals, FirstStopsSecondExits) {
  // -1 marks that the exit callback has not run. The value is atomic because the callback may run
  // on another thread, and it is declared before s so that it outlives it.
  std::atomic<int> exit_code{-1};
  SignalStop s([&](int code) { exit_code = code; });
  EXPECT_FALSE(s.token().stop_requested());
  std::raise(SIGTERM);
  for (int i = 0; i < 2000 && !s.token().stop_requested(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(s.token().stop_requested());
  EXPECT_EQ(exit_code.load(), -1);
  // A different signal from the first one still counts as the second, and the callback receives
  // exit code 1 instead of ending the test process.
  std::raise(SIGINT);
  for (int i = 0; i < 2000 && exit_code.load() < 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(exit_code.load(), 1);
}

}  // namespace
}  // namespace trelvix::kube::runtime
