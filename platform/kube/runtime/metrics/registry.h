#pragma once

// A small metrics registry that writes the Prometheus text exposition format (version
// 0.0.4). Families are written sorted by name, series sorted by their label values.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::kube::runtime::metrics {

class Counter {
 public:
  // Negative amounts are ignored: a counter only grows.
  void Inc(double v = 1.0);
  double Value() const;

 private:
  mutable std::mutex mu_;
  double value_ = 0;
};

class Gauge {
 public:
  void Set(double v);
  void Add(double v);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const;

 private:
  mutable std::mutex mu_;
  double value_ = 0;
};

class Histogram {
 public:
  // bounds: upper bounds in increasing order, without +Inf.
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<uint64_t> cumulative;  // one per bound, then the +Inf count
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Get() const;

 private:
  mutable std::mutex mu_;
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative; last is +Inf
  double sum_ = 0;
};

// .005 .01 .025 .05 .1 .25 .5 1 2.5 5 10
std::vector<double> DefaultBuckets();
// start, start*factor, ... (count bounds).
std::vector<double> ExponentialBuckets(double start, double factor, int count);

enum class Type { kCounter, kGauge, kHistogram };

// A family of series of one metric with the same label names.
template <typename M>
class Family {
 public:
  Family(std::vector<std::string> label_names, std::function<std::unique_ptr<M>()> make)
      : label_names_(std::move(label_names)), make_(std::move(make)) {}

  // The series for these label values (one per label name; missing ones read as "").
  M& WithLabelValues(std::vector<std::string> values) {
    values.resize(label_names_.size());
    std::lock_guard lock(mu_);
    auto& slot = series_[values];
    if (!slot) slot = make_();
    return *slot;
  }
  void Delete(const std::vector<std::string>& values) {
    std::lock_guard lock(mu_);
    series_.erase(values);
  }

  const std::vector<std::string>& LabelNames() const { return label_names_; }
  template <typename F>
  void ForEach(F&& f) const {
    std::lock_guard lock(mu_);
    for (const auto& [values, m] : series_) f(values, *m);
  }

 private:
  std::vector<std::string> label_names_;
  std::function<std::unique_ptr<M>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> series_;
};

using CounterVec = Family<Counter>;
using GaugeVec = Family<Gauge>;
using HistogramVec = Family<Histogram>;

// Writes families of its own at scrape time (process facts, queue ages).
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Write(std::string& out) const = 0;
};

class Registry {
 public:
  // Registering a name twice with the same type and labels returns the first family; a
  // clash of type or labels is an error.
  Result<CounterVec*> Counter(std::string name, std::string help, std::vector<std::string> labels = {});
  Result<GaugeVec*> Gauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Result<HistogramVec*> Histogram(std::string name, std::string help, std::vector<std::string> labels = {},
                                  std::vector<double> buckets = DefaultBuckets());
  void AddCollector(std::shared_ptr<const Collector> collector);

  // The whole registry in the text format.
  std::string Text() const;

 private:
  struct Entry {
    Type type;
    std::string help;
    std::vector<std::string> labels;
    std::shared_ptr<void> family;
  };
  Result<std::shared_ptr<void>> Register(std::string name, Type type, std::string help,
                                         std::vector<std::string> labels,
                                         const std::function<std::shared_ptr<void>()>& make);

  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
};

// The registry that /metrics serves.
Registry& DefaultRegistry();

// Text-format helpers, also for collectors.
std::string FormatValue(double v);
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);
void WriteHeader(std::string& out, std::string_view name, std::string_view help, Type type);
// name{k="v",...} value\n
void WriteSample(std::string& out, std::string_view name, const std::vector<std::string>& label_names,
                 const std::vector<std::string>& values, double v);

// Valid metric and label names: [a-zA-Z_:][a-zA-Z0-9_:]* (labels without ':').
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

}  // namespace trelvix::kube::runtime::metrics
