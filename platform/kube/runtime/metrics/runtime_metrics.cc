#include "platform/kube/runtime/metrics/runtime_metrics.h"

namespace trelvix::kube::runtime::metrics {

Result<ControllerFamilies> RegisterControllerFamilies(Registry& r) {
  ControllerFamilies f{};
  auto total = r.Counter("controller_runtime_reconcile_total",
                         "Total number of reconciliations per controller", {"controller", "result"});
  if (!total) return std::unexpected(total.error());
  auto errors = r.Counter("controller_runtime_reconcile_errors_total",
                          "Total number of reconciliation errors per controller", {"controller"});
  if (!errors) return std::unexpected(errors.error());
  auto time = r.Histogram("controller_runtime_reconcile_time_seconds",
                          "Length of time per reconciliation per controller", {"controller"});
  if (!time) return std::unexpected(time.error());
  auto active = r.Gauge("controller_runtime_active_workers",
                        "Number of currently used workers per controller", {"controller"});
  if (!active) return std::unexpected(active.error());
  auto max = r.Gauge("controller_runtime_max_concurrent_reconciles",
                     "Maximum number of concurrent reconciles per controller", {"controller"});
  if (!max) return std::unexpected(max.error());
  f.reconcile_total = *total;
  f.reconcile_errors = *errors;
  f.reconcile_time = *time;
  f.active_workers = *active;
  f.max_concurrent = *max;
  return f;
}

Result<WorkqueueFamilies> RegisterWorkqueueFamilies(Registry& r) {
  WorkqueueFamilies f{};
  auto depth = r.Gauge("workqueue_depth", "Current depth of workqueue", {"name"});
  if (!depth) return std::unexpected(depth.error());
  auto adds = r.Counter("workqueue_adds_total", "Total number of adds handled by workqueue", {"name"});
  if (!adds) return std::unexpected(adds.error());
  auto retries = r.Counter("workqueue_retries_total", "Total number of retries handled by workqueue", {"name"});
  if (!retries) return std::unexpected(retries.error());
  auto queue = r.Histogram("workqueue_queue_duration_seconds",
                           "How long in seconds an item stays in workqueue before being requested",
                           {"name"}, ExponentialBuckets(1e-8, 10, 10));
  if (!queue) return std::unexpected(queue.error());
  auto work = r.Histogram("workqueue_work_duration_seconds",
                          "How long in seconds processing an item from workqueue takes", {"name"},
                          ExponentialBuckets(1e-8, 10, 10));
  if (!work) return std::unexpected(work.error());
  f.depth = *depth;
  f.adds = *adds;
  f.retries = *retries;
  f.queue_duration = *queue;
  f.work_duration = *work;
  return f;
}

Result<RestClientFamilies> RegisterRestClientFamilies(Registry& r) {
  auto req = r.Counter("rest_client_requests_total",
                       "Number of HTTP requests, partitioned by status code, method, and host.",
                       {"code", "method", "host"});
  if (!req) return std::unexpected(req.error());
  return RestClientFamilies{*req};
}

void RecordRestRequest(std::string_view code, std::string_view method, std::string_view host) {
  static CounterVec* requests = [] {
    auto f = RegisterRestClientFamilies(DefaultRegistry());
    return f ? f->requests : nullptr;
  }();
  if (requests == nullptr) return;
  requests->WithLabelValues({std::string(code), std::string(method), std::string(host)}).Inc();
}

}  // namespace trelvix::kube::runtime::metrics
