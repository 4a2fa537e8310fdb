#pragma once

// Metric families on prometheus-cpp's core library, behind the small interface the runtime
// records through: a family's label names are fixed when it is registered, and a series is
// picked by its label values in that order. The text form (exposition format 0.0.4) lists
// families sorted by name and series sorted by their labels.

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::kube::runtime::metrics {

class Counter {
 public:
  using Native = prometheus::Counter;
  explicit Counter(Native& native) : native_(&native) {}
  // Negative amounts and NaN are ignored: a counter only grows.
  void Inc(double v = 1.0);
  double Value() const { return native_->Value(); }
  Native& native() const { return *native_; }

 private:
  Native* native_;
};

class Gauge {
 public:
  using Native = prometheus::Gauge;
  explicit Gauge(Native& native) : native_(&native) {}
  void Set(double v) { native_->Set(v); }
  void Add(double v) { native_->Increment(v); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return native_->Value(); }
  Native& native() const { return *native_; }

 private:
  Native* native_;
};

class Histogram {
 public:
  using Native = prometheus::Histogram;
  explicit Histogram(Native& native) : native_(&native) {}
  // NaN is ignored; it would turn the sum into NaN for good.
  void Observe(double v);
  Native& native() const { return *native_; }

 private:
  Native* native_;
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
  using Native = prometheus::Family<typename M::Native>;
  using Make = std::function<typename M::Native&(Native&, const prometheus::Labels&)>;
  Family(Native& native, std::vector<std::string> label_names, Make make)
      : native_(&native), label_names_(std::move(label_names)), make_(std::move(make)) {}

  // The series for these label values (one per label name; missing ones read as "").
  M& WithLabelValues(std::vector<std::string> values) {
    values.resize(label_names_.size());
    std::lock_guard lock(mu_);
    auto& slot = series_[values];
    if (!slot) slot = std::make_unique<M>(make_(*native_, Labels(values)));
    return *slot;
  }
  void Delete(const std::vector<std::string>& values) {
    std::lock_guard lock(mu_);
    auto it = series_.find(values);
    if (it == series_.end()) return;
    native_->Remove(&it->second->native());
    series_.erase(it);
  }

  const std::vector<std::string>& LabelNames() const { return label_names_; }

 private:
  prometheus::Labels Labels(const std::vector<std::string>& values) const {
    prometheus::Labels labels;
    for (size_t i = 0; i < label_names_.size(); ++i) labels[label_names_[i]] = values[i];
    return labels;
  }

  Native* native_;
  std::vector<std::string> label_names_;
  Make make_;
  std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> series_;
};

using CounterVec = Family<Counter>;
using GaugeVec = Family<Gauge>;
using HistogramVec = Family<Histogram>;

// Families of its own made at scrape time (process facts).
using Collector = prometheus::Collectable;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registering a name twice with the same type and labels returns the first family; a
  // clash of type or labels, or an invalid name, is an error.
  Result<CounterVec*> Counter(std::string name, std::string help, std::vector<std::string> labels = {});
  Result<GaugeVec*> Gauge(std::string name, std::string help, std::vector<std::string> labels = {});
  Result<HistogramVec*> Histogram(std::string name, std::string help, std::vector<std::string> labels = {},
                                  std::vector<double> buckets = DefaultBuckets());
  void AddCollector(std::shared_ptr<const Collector> collector);

  // Runs before every collection, for gauges whose value is worked out at scrape time.
  // Returns an id for RemoveScrapeHook; once that returns, the hook is not running and
  // never runs again.
  int AddScrapeHook(std::function<void()> hook);
  void RemoveScrapeHook(int id);

  // Every family, sorted by name, series sorted by labels.
  std::vector<prometheus::MetricFamily> Collect() const;
  // The same in the text format.
  std::string Text() const;

 private:
  struct Entry {
    Type type;
    std::vector<std::string> labels;
    std::shared_ptr<void> family;
  };
  Result<std::shared_ptr<void>> Register(const std::string& name, Type type, const std::vector<std::string>& labels,
                                         const std::function<std::shared_ptr<void>()>& make);

  // Declared first: the families below hold references into it.
  std::unique_ptr<prometheus::Registry> native_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
  mutable std::mutex hooks_mu_;
  std::map<int, std::function<void()>> hooks_;
  int next_hook_ = 0;
};

// The registry that /metrics serves.
Registry& DefaultRegistry();

}  // namespace trelvix::kube::runtime::metrics
