#pragma once

// The metric families the runtime records, under their established names.

#include <string_view>
#include <vector>

#include "platform/kube/runtime/metrics/registry.h"

namespace trelvix::kube::runtime::metrics {

struct ControllerFamilies {
  CounterVec* reconcile_total;     // controller, result
  CounterVec* reconcile_errors;    // controller
  HistogramVec* reconcile_time;    // controller
  GaugeVec* active_workers;        // controller
  GaugeVec* max_concurrent;        // controller
  CounterVec* reconcile_panics;    // controller
  CounterVec* terminal_errors;     // controller
};

// The bounds of controller_runtime_reconcile_time_seconds, up to a minute.
std::vector<double> ReconcileTimeBuckets();

// The bounds of the workqueue duration histograms: 10 ns to 1,000 s by powers of ten.
std::vector<double> WorkqueueDurationBuckets();

// Every workqueue family is labelled name, controller; a controller's queue carries its
// name in both.
struct WorkqueueFamilies {
  GaugeVec* depth;
  CounterVec* adds;
  CounterVec* retries;
  HistogramVec* queue_duration;
  HistogramVec* work_duration;
  GaugeVec* unfinished_work;
  GaugeVec* longest_running;
};

struct RestClientFamilies {
  CounterVec* requests;            // code, method, host
};

// Registers (or finds) the families in registry. Fails only on a clash with a family of the
// same name registered otherwise.
Result<ControllerFamilies> RegisterControllerFamilies(Registry& registry);
Result<WorkqueueFamilies> RegisterWorkqueueFamilies(Registry& registry);
Result<RestClientFamilies> RegisterRestClientFamilies(Registry& registry);

// Counts one finished API request in the default registry: code is the HTTP status as
// text, or "<error>" when no response came. The REST client's request hook calls this.
void RecordRestRequest(std::string_view code, std::string_view method, std::string_view host);

}  // namespace trelvix::kube::runtime::metrics
