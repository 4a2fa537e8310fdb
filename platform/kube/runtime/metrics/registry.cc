#include "platform/kube/runtime/metrics/registry.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace trelvix::kube::runtime::metrics {

void Counter::Inc(double v) {
  if (!(v >= 0)) return;
  std::lock_guard lock(mu_);
  value_ += v;
}

double Counter::Value() const {
  std::lock_guard lock(mu_);
  return value_;
}

void Gauge::Set(double v) {
  std::lock_guard lock(mu_);
  value_ = v;
}

void Gauge::Add(double v) {
  std::lock_guard lock(mu_);
  value_ += v;
}

double Gauge::Value() const {
  std::lock_guard lock(mu_);
  return value_;
}

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  if (!bounds_.empty() && std::isinf(bounds_.back())) bounds_.pop_back();
  counts_.assign(bounds_.size() + 1, 0);
}

void Histogram::Observe(double v) {
  if (std::isnan(v)) return;
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  std::lock_guard lock(mu_);
  counts_[i]++;
  sum_ += v;
}

Histogram::Snapshot Histogram::Get() const {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.bounds = bounds_;
  uint64_t acc = 0;
  for (uint64_t c : counts_) {
    acc += c;
    s.cumulative.push_back(acc);
  }
  s.count = acc;
  s.sum = sum_;
  return s;
}

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  double v = start;
  for (int i = 0; i < count; ++i, v *= factor) out.push_back(v);
  return out;
}

namespace {

bool NameChar(char c, bool first, bool colon) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (colon && c == ':') return true;
  return !first && c >= '0' && c <= '9';
}

bool ValidName(std::string_view name, bool colon) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!NameChar(name[i], i == 0, colon)) return false;
  }
  return true;
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

bool ValidMetricName(std::string_view name) { return ValidName(name, true); }
bool ValidLabelName(std::string_view name) {
  // Names starting with "__" are reserved for the server.
  return ValidName(name, false) && !name.starts_with("__");
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void WriteHeader(std::string& out, std::string_view name, std::string_view help, Type type) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, TypeName(type));
}

void WriteSample(std::string& out, std::string_view name, const std::vector<std::string>& label_names,
                 const std::vector<std::string>& values, double v) {
  out += name;
  if (!label_names.empty()) {
    out += '{';
    for (size_t i = 0; i < label_names.size(); ++i) {
      if (i > 0) out += ',';
      out += fmt::format("{}=\"{}\"", label_names[i], EscapeLabelValue(i < values.size() ? values[i] : ""));
    }
    out += '}';
  }
  out += ' ';
  out += FormatValue(v);
  out += '\n';
}

Result<std::shared_ptr<void>> Registry::Register(std::string name, Type type, std::string help,
                                                 std::vector<std::string> labels,
                                                 const std::function<std::shared_ptr<void>()>& make) {
  if (!ValidMetricName(name)) return Failf("invalid metric name {:?}", name);
  for (const auto& l : labels) {
    if (!ValidLabelName(l) || (type == Type::kHistogram && l == "le")) {
      return Failf("metric {}: invalid label name {:?}", name, l);
    }
  }
  std::lock_guard lock(mu_);
  auto it = entries_.find(name);
  if (it != entries_.end()) {
    if (it->second.type != type || it->second.labels != labels) {
      return Failf("metric {} already registered with another type or labels", name);
    }
    return it->second.family;
  }
  auto family = make();
  entries_.emplace(name, Entry{type, std::move(help), std::move(labels), family});
  return family;
}

Result<CounterVec*> Registry::Counter(std::string name, std::string help, std::vector<std::string> labels) {
  auto r = Register(std::move(name), Type::kCounter, std::move(help), labels, [&] {
    return std::make_shared<CounterVec>(labels, [] { return std::make_unique<metrics::Counter>(); });
  });
  if (!r) return std::unexpected(r.error());
  return static_cast<CounterVec*>(r->get());
}

Result<GaugeVec*> Registry::Gauge(std::string name, std::string help, std::vector<std::string> labels) {
  auto r = Register(std::move(name), Type::kGauge, std::move(help), labels, [&] {
    return std::make_shared<GaugeVec>(labels, [] { return std::make_unique<metrics::Gauge>(); });
  });
  if (!r) return std::unexpected(r.error());
  return static_cast<GaugeVec*>(r->get());
}

Result<HistogramVec*> Registry::Histogram(std::string name, std::string help, std::vector<std::string> labels,
                                          std::vector<double> buckets) {
  auto r = Register(std::move(name), Type::kHistogram, std::move(help), labels, [&] {
    return std::make_shared<HistogramVec>(
        labels, [buckets] { return std::make_unique<metrics::Histogram>(buckets); });
  });
  if (!r) return std::unexpected(r.error());
  return static_cast<HistogramVec*>(r->get());
}

void Registry::AddCollector(std::shared_ptr<const Collector> collector) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collector));
}

std::string Registry::Text() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [name, e] : entries_) {
    WriteHeader(out, name, e.help, e.type);
    switch (e.type) {
      case Type::kCounter:
        static_cast<const CounterVec*>(e.family.get())->ForEach([&](const auto& values, const auto& c) {
          WriteSample(out, name, e.labels, values, c.Value());
        });
        break;
      case Type::kGauge:
        static_cast<const GaugeVec*>(e.family.get())->ForEach([&](const auto& values, const auto& g) {
          WriteSample(out, name, e.labels, values, g.Value());
        });
        break;
      case Type::kHistogram: {
        auto names = e.labels;
        names.push_back("le");
        static_cast<const HistogramVec*>(e.family.get())->ForEach([&](const auto& values, const auto& h) {
          auto s = h.Get();
          auto vals = values;
          vals.push_back("");
          for (size_t i = 0; i <= s.bounds.size(); ++i) {
            vals.back() = i < s.bounds.size() ? FormatValue(s.bounds[i]) : "+Inf";
            WriteSample(out, name + "_bucket", names, vals, static_cast<double>(s.cumulative[i]));
          }
          WriteSample(out, name + "_sum", e.labels, values, s.sum);
          WriteSample(out, name + "_count", e.labels, values, static_cast<double>(s.count));
        });
        break;
      }
    }
  }
  for (const auto& c : collectors_) c->Write(out);
  return out;
}

Registry& DefaultRegistry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace trelvix::kube::runtime::metrics
