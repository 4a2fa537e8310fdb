#pragma once

// process_* metrics read from /proc/self at scrape time.

#include <string>
#include <vector>

#include "platform/kube/runtime/metrics/registry.h"

namespace trelvix::kube::runtime::metrics {

class ProcessCollector final : public Collector {
 public:
  // proc_dir: the process's /proc directory (tests point it at a fixture).
  explicit ProcessCollector(std::string proc_dir = "/proc/self") : proc_dir_(std::move(proc_dir)) {}
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::string proc_dir_;
};

// Adds one ProcessCollector to the default registry, once.
void RegisterProcessCollector();

}  // namespace trelvix::kube::runtime::metrics
