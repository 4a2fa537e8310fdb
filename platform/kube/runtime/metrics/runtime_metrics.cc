/*
 * Declares the controller, workqueue and REST client metric families and registers them in a given
 * registry. Each Register function returns a struct of family pointers owned by that registry, and
 * stops at the first error. Since the registry returns the existing family for a matching repeat,
 * these functions can be called once per controller or queue and all callers share the same
 * families. RecordRestRequest is the one function here that records a value, and it works on the
 * default registry.
 */
#include "platform/kube/runtime/metrics/runtime_metrics.h"

namespace trelvix::kube::runtime::metrics {

// Bounds are in seconds and inclusive: a run of exactly 60 s still counts in the last finite
// bucket, a longer one only in +Inf.
std::vector<double> ReconcileTimeBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6,
          0.7,   0.8,  0.9,   1.0,  1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5,
          6,     7,    8,     9,    10,   15,  20,   25,  30,  40,  50,  60};
}

// An error part-way leaves the families registered so far in the registry; a later call finds them
// again instead of clashing. The struct is handed out only when all its pointers are set.
Result<ControllerFamilies> RegisterControllerFamilies(Registry& r) {
  ControllerFamilies f{};
  // The label order here is a contract with the recording code, which passes values by position:
  // controller first, then result.
  auto total = r.Counter("controller_runtime_reconcile_total",
                         "Total number of reconciliations per controller", {"controller", "result"});
  if (!total) return std::unexpected(total.error());
  auto errors = r.Counter("controller_runtime_reconcile_errors_total",
                          "Total number of reconciliation errors per controller", {"controller"});
  if (!errors) return std::unexpected(errors.error());
  // The bounds take effect only at the first registration of this name in a registry, because a
  // repeat returns the existing family unchanged.
  auto time = r.Histogram("controller_runtime_reconcile_time_seconds",
                          "Length of time per reconciliation per controller", {"controller"},
                          ReconcileTimeBuckets());
  if (!time) return std::unexpected(time.error());
  auto active = r.Gauge("controller_runtime_active_workers",
                        "Number of currently used workers per controller", {"controller"});
  if (!active) return std::unexpected(active.error());
  auto max = r.Gauge("controller_runtime_max_concurrent_reconciles",
                     "Maximum number of concurrent reconciles per controller", {"controller"});
  if (!max) return std::unexpected(max.error());
  auto panics = r.Counter("controller_runtime_reconcile_panics_total",
                          "Total number of reconciliation panics per controller", {"controller"});
  if (!panics) return std::unexpected(panics.error());
  auto terminal = r.Counter("controller_runtime_terminal_reconcile_errors_total",
                            "Total number of terminal reconciliation errors per controller", {"controller"});
  if (!terminal) return std::unexpected(terminal.error());
  f.reconcile_panics = *panics;
  f.terminal_errors = *terminal;
  f.reconcile_total = *total;
  f.reconcile_errors = *errors;
  f.reconcile_time = *time;
  f.active_workers = *active;
  f.max_concurrent = *max;
  return f;
}

// Twelve bounds, the last being 1e-8 * 10^11 = 1000 s. They come from repeated multiplication, so
// a bound may differ from its decimal literal by a rounding error.
std::vector<double> WorkqueueDurationBuckets() { return ExponentialBuckets(1e-8, 10, 12); }

Result<WorkqueueFamilies> RegisterWorkqueueFamilies(Registry& r) {
  // Dashboards select these by controller as well as by name.
  const std::vector<std::string> labels = {"name", "controller"};
  // Shared by every family below, so one pair of values in the order name, controller picks the
  // matching series in each of them.
  WorkqueueFamilies f{};
  auto depth = r.Gauge("workqueue_depth", "Current depth of workqueue", labels);
  if (!depth) return std::unexpected(depth.error());
  auto adds = r.Counter("workqueue_adds_total", "Total number of adds handled by workqueue", labels);
  if (!adds) return std::unexpected(adds.error());
  auto retries = r.Counter("workqueue_retries_total", "Total number of retries handled by workqueue", labels);
  if (!retries) return std::unexpected(retries.error());
  auto queue = r.Histogram("workqueue_queue_duration_seconds",
                           "How long in seconds an item stays in workqueue before being requested",
                           labels, WorkqueueDurationBuckets());
  if (!queue) return std::unexpected(queue.error());
  auto work = r.Histogram("workqueue_work_duration_seconds",
                          "How long in seconds processing an item from workqueue takes", labels,
                          WorkqueueDurationBuckets());
  if (!work) return std::unexpected(work.error());
  // A gauge, not a histogram: it describes items still being processed, so its value has to be set
  // again as time passes and can fall back when they finish.
  auto unfinished = r.Gauge("workqueue_unfinished_work_seconds",
                            "How many seconds of work has been done that is in progress and hasn't been observed by "
                            "work_duration. Large values indicate stuck threads. One can deduce the number of stuck "
                            "threads by observing the rate at which this increases.",
                            labels);
  if (!unfinished) return std::unexpected(unfinished.error());
  auto longest = r.Gauge("workqueue_longest_running_processor_seconds",
                         "How many seconds has the longest running processor for workqueue been running.", labels);
  if (!longest) return std::unexpected(longest.error());
  f.unfinished_work = *unfinished;
  f.longest_running = *longest;
  f.depth = *depth;
  f.adds = *adds;
  f.retries = *retries;
  f.queue_duration = *queue;
  f.work_duration = *work;
  return f;
}

Result<RestClientFamilies> RegisterRestClientFamilies(Registry& r) {
  // Series are picked by code, method and host in this order; RecordRestRequest passes its values
  // the same way.
  auto req = r.Counter("rest_client_requests_total",
                       "Number of HTTP requests, partitioned by status code, method, and host.",
                       {"code", "method", "host"});
  if (!req) return std::unexpected(req.error());
  return RestClientFamilies{*req};
}

void RecordRestRequest(std::string_view code, std::string_view method, std::string_view host) {
  // The registration runs once, on the first call, and concurrent first calls wait for it. Its
  // outcome is kept for the life of the process: a failure leaves nullptr, and all later requests
  // go uncounted rather than failing the caller.
  static CounterVec* requests = [] {
    auto f = RegisterRestClientFamilies(DefaultRegistry());
    return f ? f->requests : nullptr;
  }();
  if (requests == nullptr) return;
  // The views are copied into strings because the values become the key of the series map. Each
  // new combination creates a series that stays, so the arguments should come from a small set: a
  // host name, say, and not a full URL.
  requests->WithLabelValues({std::string(code), std::string(method), std::string(host)}).Inc();
}

}  // namespace trelvix::kube::runtime::metrics
