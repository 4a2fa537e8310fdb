#include "cmd/trelvix/root.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stop_token>

#include "controllers/orvel/divoz_reconciler.h"
#include "platform/config/convert.h"
#include "platform/kube/client/connection.h"
#include "platform/kube/client/resolve.h"
#include "platform/kube/runtime/health.h"
#include "platform/kube/runtime/manager.h"
#include "platform/kube/runtime/rest_api.h"
#include "platform/log/bridge.h"

namespace trelvix {
namespace {

// How long the post-run hook waits for the manager to end a pass in progress before it lets
// the process go on stopping.
constexpr auto kStopGrace = std::chrono::seconds(10);

constexpr auto kDefaultRequeue = std::chrono::minutes(5);

// A period from the environment or the file that is not a duration reads as zero, which turns
// the periodic pass off: one warning, so that a mistyped value does not do that unseen.
std::chrono::nanoseconds RequeuePeriod(const config::Store& store, const log::Entry& log) {
  auto v = store.Get("requeue");
  if (!v) return kDefaultRequeue;
  if (auto d = config::ReadDuration(*v)) return *d;
  log.WithField("requeue", v->is_string() ? v->get<std::string>() : v->dump())
      .Warning("requeue is not a duration, the periodic pass is off");
  return std::chrono::nanoseconds(0);
}

// The manager's stop. The command framework's signal task owns the signals (they are blocked
// in every thread and received with sigwait), so the runtime's own signal handler would never
// fire: the signal path reaches the manager through the root's post-run hook instead.
struct Lifecycle {
  std::mutex mu;
  std::condition_variable cv;
  std::stop_source stop;
  bool running = false;
  bool stopped_by_hook = false;

  void StopAndWait() {
    std::unique_lock lock(mu);
    if (!running) return;
    stopped_by_hook = true;
    stop.request_stop();
    cv.wait_for(lock, kStopGrace, [this] { return !running; });
  }
};

Lifecycle& TheLifecycle() {
  static auto* l = new Lifecycle();  // used by the signal thread until the process ends
  return *l;
}

Process& TheProcess() {
  static auto* p = new Process();
  return *p;
}

Status RootCmdRunE(command::Command& cmd, const command::Args&) {
  Process& p = TheProcess();
  const config::Store& store = *p.store;
  const auto requeue = RequeuePeriod(store, p.log);

  if (::setenv("KUBECONFIG", store.GetString("kubeconfig").c_str(), 1) != 0) {
    return std::unexpected(
        Error::Context("unable to set kubeconfig env", Error(std::strerror(errno))));
  }
  auto rest = kube::client::ResolveConfig();
  if (!rest) return std::unexpected(Error::Context("unable to get config", rest.error()));
  auto conn = kube::client::Connection::New(std::move(*rest));
  if (!conn) return std::unexpected(Error::Context("unable to get config", conn.error()));

  kube::runtime::ManagerOptions options;
  options.scheme = p.scheme;
  options.logger = log::Bridge(p.log, "manager");
  options.metrics_bind_address = store.GetString("metrics-address");
  options.health_probe_bind_address = store.GetString("health-address");
  auto manager = kube::runtime::Manager::New(kube::runtime::NewRestApi(*conn), std::move(options));
  if (!manager) return std::unexpected(Error::Context("unable to start manager", manager.error()));
  kube::runtime::Manager& mgr = **manager;

  if (auto st = mgr.AddReadyzCheck("ping", kube::runtime::Ping); !st) {
    return std::unexpected(Error::Context("unable to add ping to ready health probe", st.error()));
  }

  auto reconciler = std::make_shared<controllers::orvel::DivozReconciler>();
  reconciler->Client = &mgr.GetClient();
  reconciler->Log = p.log.WithField("controller", "Divoz");
  reconciler->Scheme = mgr.GetScheme();
  reconciler->Requeue = requeue;
  reconciler->DryRun = store.GetBool("dry-run");
  reconciler->ControllerName = cmd.Name();
  reconciler->DataDir = store.GetString("output-data-dir");
  if (auto st = reconciler->SetupWithManager(mgr); !st) {
    return std::unexpected(Error::Context("unable to create controller Divoz", st.error()));
  }

  // Where /metrics and the probes really are (with port 0 they are known only now).
  p.log
      .WithFields({{"metrics-address", mgr.MetricsAddress()},
                   {"health-address", mgr.HealthAddress()},
                   {"metrics-port", mgr.MetricsPort()},
                   {"health-port", mgr.HealthPort()}})
      .Info("probe servers listening");
  p.log.Info("starting manager");

  Lifecycle& life = TheLifecycle();
  {
    std::lock_guard lock(life.mu);
    life.running = true;
  }
  Status run = mgr.Start(life.stop.get_token());
  bool by_hook = false;
  {
    std::lock_guard lock(life.mu);
    life.running = false;
    by_hook = life.stopped_by_hook;
  }
  life.cv.notify_all();
  if (!run) return std::unexpected(Error::Context("problem running manager", run.error()));
  if (by_hook) {
    // The signal task is finishing its post-run hooks and ends the process itself; give it
    // the time so that both threads do not tear the process down at once.
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable().wait_for(lock, kStopGrace);
  }
  return {};
}

}  // namespace

void ConfigureRoot(command::Command& root, Process process) {
  TheProcess() = std::move(process);
  root.use = "trelvix";
  root.short_text =
      "kubernetes controller for divoz resource generation based on the service states and current "
      "config";
  root.long_text =
      "trelvix is a kubernetes controller for orvel for managing divoz resource generation based "
      "on the orvel service states and current managed config.\n"
      "\n"
      "Settings are taken from command-line options over environment variables over configuration "
      "file settings over defaults. Environment variable names are the long option names in upper "
      "case with dots and dashes replaced by underscores; configuration file keys are the long "
      "option names, with dots marking a subtree.\n"
      "Example: --log-level overrides LOG_LEVEL, which overrides log.level in the configuration "
      "file, which overrides the default.";
  root.example = "trelvix";

  command::FlagSet& pf = root.PersistentFlags();
  pf.String("kubeconfig", 'k', "",
            "Path to a kubeconfig. Only required if outside of the mgmt-cluster");
  pf.DurationFlag("requeue", 0, kDefaultRequeue,
                  "Period to requeue the resource again after reconciliation");
  pf.String("metrics-address", 0, ":8080", "Bind address of the metric endpoint.");
  pf.String("health-address", 0, ":8081", "Bind address of the health endpoint.");
  pf.String("output-data-dir", 0, "/tmp/trelvix/data",
            "The resulting node divoz files are placed in this directory. Missing directories are "
            "created automatically.");
  pf.Bool("dry-run", 0, false, "Run in noop. Will not do or forward any modifications.");
  root.run = RootCmdRunE;

  command::Hook framework_post_run = root.post_run;
  root.post_run = [framework_post_run](command::Command& cmd, const command::Args& args) -> Status {
    TheLifecycle().StopAndWait();
    return framework_post_run ? framework_post_run(cmd, args) : Status{};
  };
}

}  // namespace trelvix
