// libFuzzer target: the configuration readers and the kubeconfig parser on arbitrary text.
// Readers must fail cleanly or give settings that their format's writer either refuses with
// an error or writes so that reading them again gives the same settings (with U+FFFD where
// the settings held text that is not valid UTF-8), and writing those again gives the same
// text. The writers of the other formats must refuse them or write what their own reader
// reads. The first byte picks the format.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/nlohmann_json.h"
#include "platform/config/format.h"
#include "platform/config/keys.h"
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

constexpr Format kFormats[] = {Format::kJson,       Format::kToml, Format::kYaml,
                               Format::kProperties, Format::kHcl,  Format::kDotenv,
                               Format::kIni};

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
  size_t pick = data[0] % (std::size(kFormats) + 1);
  if (pick == std::size(kFormats)) {
    CheckKubeconfig(text);
  } else {
    CheckConfig(kFormats[pick], text);
  }
  return 0;
}
