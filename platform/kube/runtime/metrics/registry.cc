/*
 * Wraps a prometheus-cpp registry: registration checks names and labels and hands out typed
 * families, and scraping merges the native families with those of the collectors into one sorted
 * list. The three typed registration methods share Register, which keeps each family in a
 * type-erased entry keyed by metric name. Collect runs the scrape hooks first, then reads the
 * native registry, then the collectors; Text renders that result. One mutex guards entries and
 * collectors and another guards the hooks, so registration does not wait for a running hook.
 */
#include "platform/kube/runtime/metrics/registry.h"

#include <prometheus/check_names.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cmath>

namespace trelvix::kube::runtime::metrics {

void Counter::Inc(double v) {
  // Written as a negated >= because comparisons with NaN are false; a plain v < 0 would let NaN
  // through to the counter.
  if (!(v >= 0)) return;
  native_->Increment(v);
}

void Histogram::Observe(double v) {
  if (std::isnan(v)) return;
  native_->Observe(v);
}

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

// Each bound is the previous one times factor: (1, 2, 4) gives 1, 2, 4, 8. A count of zero or less
// gives an empty list.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  double v = start;
  for (int i = 0; i < count; ++i, v *= factor) out.push_back(v);
  return out;
}

namespace {

bool ValidLabel(const std::string& name, Type type) {
  // "le" is the bucket bound of a histogram; names starting with "__" are the server's.
  if (type == Type::kHistogram && name == "le") return false;
  return prometheus::CheckLabelName(name) && !name.starts_with("__");
}

bool LabelsBefore(const prometheus::ClientMetric& a, const prometheus::ClientMetric& b) {
  return a.label < b.label;
}

}  // namespace

Registry::Registry() : native_(std::make_unique<prometheus::Registry>(prometheus::Registry::InsertBehavior::Throw)) {}

Registry::~Registry() = default;

Result<std::shared_ptr<void>> Registry::Register(const std::string& name, Type type,
                                                 const std::vector<std::string>& labels,
                                                 const std::function<std::shared_ptr<void>()>& make) {
  if (!prometheus::CheckMetricName(name)) return Failf("invalid metric name {:?}", name);
  for (const auto& l : labels) {
    if (!ValidLabel(l, type)) return Failf("metric {}: invalid label name {:?}", name, l);
  }
  // Duplicates are looked for in a sorted copy because the caller's order has to survive: label
  // values are later matched to names by position.
  std::vector<std::string> sorted = labels;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return Failf("metric {}: a label name is given twice", name);
  }
  // Held across lookup, make() and emplace, so two threads registering the same name cannot both
  // create the family.
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    // Label order counts: {"a","b"} and {"b","a"} clash, as the same value list would mean
    // different series. Help text and histogram bounds are not compared, so a repeat registration
    // keeps those of the first.
    if (it->second.type != type || it->second.labels != labels) {
      return Failf("metric {} already registered with another type or labels", name);
    }
    return it->second.family;
  }
  std::shared_ptr<void> family;
  // The native registry was built with InsertBehavior::Throw; exceptions become error results
  // here, and no entry is stored for the failed name.
  try {
    family = make();
  } catch (const std::exception& e) {
    return Failf("metric {}: {}", name, e.what());
  }
  entries_.emplace(name, Entry{type, labels, family});
  return family;
}

Result<CounterVec*> Registry::Counter(std::string name, std::string help, std::vector<std::string> labels) {
  auto r = Register(name, Type::kCounter, labels, [&] {
    auto& native = prometheus::BuildCounter().Name(name).Help(help).Register(*native_);
    return std::make_shared<CounterVec>(native, labels, [](auto& f, const auto& l) -> auto& { return f.Add(l); });
  });
  if (!r) return std::unexpected(r.error());
  // The cast from void is valid because Register returns a stored family only when its Type
  // matches. The entry keeps ownership, so the pointer lives as long as the registry.
  return static_cast<CounterVec*>(r->get());
}

Result<GaugeVec*> Registry::Gauge(std::string name, std::string help, std::vector<std::string> labels) {
  auto r = Register(name, Type::kGauge, labels, [&] {
    auto& native = prometheus::BuildGauge().Name(name).Help(help).Register(*native_);
    return std::make_shared<GaugeVec>(native, labels, [](auto& f, const auto& l) -> auto& { return f.Add(l); });
  });
  if (!r) return std::unexpected(r.error());
  return static_cast<GaugeVec*>(r->get());
}

Result<HistogramVec*> Registry::Histogram(std::string name, std::string help, std::vector<std::string> labels,
                                          std::vector<double> buckets) {
  std::sort(buckets.begin(), buckets.end());
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
  if (!buckets.empty() && std::isinf(buckets.back())) buckets.pop_back();  // +Inf is always there
  if (std::any_of(buckets.begin(), buckets.end(), [](double b) { return std::isnan(b); })) {
    return Failf("metric {}: a bucket bound is NaN", name);
  }
  auto r = Register(name, Type::kHistogram, labels, [&] {
    auto& native = prometheus::BuildHistogram().Name(name).Help(help).Register(*native_);
    // Bounds are captured by value because this function is kept in the family and runs whenever a
    // new series is made, long after this call has returned.
    return std::make_shared<HistogramVec>(native, labels, [buckets](auto& f, const auto& l) -> auto& {
      return f.Add(l, prometheus::Histogram::BucketBoundaries(buckets));
    });
  });
  if (!r) return std::unexpected(r.error());
  return static_cast<HistogramVec*>(r->get());
}

void Registry::AddCollector(std::shared_ptr<const Collector> collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

int Registry::AddScrapeHook(std::function<void()> hook) {
  std::lock_guard lock(hooks_mu_);
  int id = next_hook_++;
  hooks_.emplace(id, std::move(hook));
  return id;
}

void Registry::RemoveScrapeHook(int id) {
  std::lock_guard lock(hooks_mu_);
  hooks_.erase(id);
}

std::vector<prometheus::MetricFamily> Registry::Collect() const {
  {
    // Hooks run before the native collection so that gauges they set show up in this same scrape.
    // The lock stays held meanwhile, which makes RemoveScrapeHook wait for a running hook; a hook
    // must therefore not add or remove hooks itself.
    std::lock_guard lock(hooks_mu_);
    for (const auto& [id, hook] : hooks_) hook();
  }
  std::vector<prometheus::MetricFamily> out = native_->Collect();
  {
    // Collectors run under the registration lock, so a collector must not register metrics in this
    // registry from its Collect.
    std::lock_guard lock(mu_);
    for (const auto& c : collectors_) {
      auto more = c->Collect();
      out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
  }
  // Stable, so if a collector yields a family with the same name as a native one, the native one
  // stays first.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& f : out) std::sort(f.metric.begin(), f.metric.end(), LabelsBefore);
  return out;
}

std::string Registry::Text() const {
  auto families = Collect();
  // The library writes help text as it is, so a line break would end the comment early.
  for (auto& f : families) {
    std::string escaped;
    for (char c : f.help) {
      // Backslashes are doubled too, so that a literal backslash followed by n in the help stays
      // distinct from an escaped line break.
      if (c == '\\') {
        escaped += "\\\\";
      } else if (c == '\n') {
        escaped += "\\n";
      } else {
        escaped += c;
      }
    }
    f.help = std::move(escaped);
  }
  return prometheus::TextSerializer().Serialize(families);
}

Registry& DefaultRegistry() {
  // Created on first use and never destroyed, so family pointers taken from it stay valid even
  // while static objects are torn down at exit.
  static auto* r = new Registry();
  return *r;
}

}  // namespace trelvix::kube::runtime::metrics
