// libFuzzer target: the configuration readers and the kubeconfig parser on arbitrary text.
// Readers must fail cleanly or give settings that their format's writer either refuses with
// an error or writes so that reading them again gives the same settings (with U+FFFD where
// the settings held text that is not valid UTF-8), and writing those again gives the same
// text. The writers of the other formats must refuse them or write what their own reader
// reads. The first byte picks the format, or settings built from the bytes: floats of any
// bit pattern (subnormals, infinities, NaN), keys of punctuation and delimiters, which every
// typed format must read back the same, directly and through the store as `config show`
// writes them.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/nlohmann_json.h"
#include "platform/config/format.h"
#include "platform/config/keys.h"
#include "platform/config/store.h"
#include "platform/kube/client/kubeconfig.h"

namespace {

using nlohmann::json;
using trelvix::config::Format;

// Equality that takes NaN as equal to itself (YAML reads ".nan").
bool Same(const json& a, const json& b) {
  if (a.is_number_float() && b.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !Same(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

constexpr Format kFormats[] = {Format::kJson, Format::kToml,   Format::kYaml, Format::kProperties,
                               Format::kHcl,  Format::kDotenv, Format::kIni};

// Settings written in `format`, unless its writer refuses them, must read back; the settings
// read are written and read again to the same settings and text.
void CheckWritten(Format format, const json& settings, bool same_format) {
  auto written = trelvix::config::Encode(format, settings);
  if (!written) return;
  auto again = trelvix::config::Decode(format, *written, "written");
  if (!again) std::abort();
  if (same_format) {
    if (!Same(*again, trelvix::config::internal::ValidUtf8Tree(settings))) std::abort();
  } else {
    // Another format may carry less (texts only, no null): from what it read back on, it
    // must keep what it has.
    written = trelvix::config::Encode(format, *again);
    if (!written) return;
    auto third = trelvix::config::Decode(format, *written, "written");
    if (!third || !Same(*third, *again)) std::abort();
    again = std::move(third);
  }
  auto rewritten = trelvix::config::Encode(format, *again);
  if (!rewritten || *rewritten != *written) std::abort();
}

void CheckConfig(Format format, std::string_view text) {
  auto read = trelvix::config::Decode(format, text, "fuzz");
  if (!read) return;
  if (!read->is_object()) std::abort();
  // Settings come from any source: `config show` writes them in every format.
  for (Format out : kFormats) CheckWritten(out, *read, out == format);
}

// Keys of a few characters, mostly the delimiter and punctuation that formats quote.
std::string BuildKey(FuzzedDataProvider& in) {
  static constexpr std::string_view kChars = "-----.._:=\"'#[]{} \\!ab\x7F\xC3\xA9\xFF";
  std::string key;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 5); n > 0; n--) {
    key += kChars[in.ConsumeIntegralInRange<size_t>(0, kChars.size() - 1)];
  }
  return key;
}

double BuildFloat(FuzzedDataProvider& in) {
  static constexpr double kEdges[] = {std::numeric_limits<double>::denorm_min(),
                                      -std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::min(),
                                      std::numeric_limits<double>::max(),
                                      -std::numeric_limits<double>::max(),
                                      INFINITY,
                                      -INFINITY,
                                      NAN,
                                      -0.0,
                                      2.5e-310};
  if (in.ConsumeBool()) return kEdges[in.ConsumeIntegralInRange<size_t>(0, std::size(kEdges) - 1)];
  return std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());
}

// Values every typed format holds: no null (TOML has none) and no whole number beyond int64.
json BuildValue(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, depth < 3 ? 6 : 4)) {
    case 0:
    case 1:
      return BuildFloat(in);
    case 2:
      return in.ConsumeIntegral<int64_t>();
    case 3:
      return in.ConsumeBool();
    case 4:
      return in.ConsumeRandomLengthString(8);
    case 5: {
      json arr = json::array();
      for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n > 0; n--) {
        arr.push_back(BuildValue(in, depth + 1));
      }
      return arr;
    }
    default: {
      json obj = json::object();
      for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 4); n > 0; n--) {
        obj[BuildKey(in)] = BuildValue(in, depth + 1);
      }
      return obj;
    }
  }
}

bool HasText(const json& v, std::string_view part) {
  if (v.is_string()) return v.get_ref<const std::string&>().find(part) != std::string::npos;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key().find(part) != std::string::npos || HasText(*it, part)) return true;
    }
  }
  if (v.is_array()) {
    for (const auto& e : v) {
      if (HasText(e, part)) return true;
    }
  }
  return false;
}

bool HasNonFinite(const json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_object() || v.is_array()) {
    for (const auto& e : v) {
      if (HasNonFinite(e)) return true;
    }
  }
  return false;
}

// Whether the format may refuse these settings, and does so only for what it cannot hold.
bool MayRefuse(Format format, const json& settings) {
  switch (format) {
    case Format::kJson:
    case Format::kHcl:
      return HasNonFinite(settings);
    case Format::kYaml:
      return HasText(settings, "\xEF\xBF\xBE") || HasText(settings, "\xEF\xBF\xBF");
    default:
      return false;
  }
}

void CheckBuilt(FuzzedDataProvider& in) {
  json settings = json::object();
  trelvix::config::Store store;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(1, 6); n > 0; n--) {
    std::string key = BuildKey(in);
    json value = BuildValue(in, 0);
    settings[key] = value;
    store.Set(key, value);
  }
  const json shown = store.AllSettings();
  for (Format f : {Format::kJson, Format::kToml, Format::kYaml, Format::kHcl}) {
    for (const json* s : {static_cast<const json*>(&settings), &shown}) {
      auto written = trelvix::config::Encode(f, *s);
      if (!written) {
        if (!MayRefuse(f, *s)) std::abort();
        continue;
      }
      auto back = trelvix::config::Decode(f, *written, "written");
      if (!back) std::abort();
      if (!Same(*back, trelvix::config::internal::ValidUtf8Tree(*s))) std::abort();
    }
    // What `config show` writes reads back into the same settings.
    auto written = trelvix::config::Encode(f, shown);
    if (!written) continue;
    trelvix::config::Store back;
    if (!back.ReadConfig(*written, f)) std::abort();
    if (!Same(back.AllSettings(), trelvix::config::internal::ValidUtf8Tree(shown))) std::abort();
  }
  for (Format f : {Format::kProperties, Format::kDotenv, Format::kIni})
    CheckWritten(f, shown, false);
}

void CheckKubeconfig(std::string_view text) {
  auto parsed = trelvix::kube::client::ParseKubeconfig(text, "/fuzz/kubeconfig");
  if (!parsed) return;
  trelvix::kube::client::Kubeconfig merged;
  trelvix::kube::client::MergeKubeconfig(merged, *parsed);
  trelvix::kube::client::MergeKubeconfig(merged, *parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pick = data[0] % (std::size(kFormats) + 2);
  if (pick == std::size(kFormats)) {
    CheckKubeconfig(text);
  } else if (pick == std::size(kFormats) + 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    CheckBuilt(in);
  } else {
    CheckConfig(kFormats[pick], text);
  }
  return 0;
}
