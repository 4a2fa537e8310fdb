// libFuzzer target: the configuration readers and the kubeconfig parser on arbitrary text.
// Readers must fail cleanly or give settings that their format's writer either refuses with
// an error or writes so that reading them again gives the same settings (with U+FFFD where
// the settings held text that is not valid UTF-8), and writing those again gives the same
// text. The first byte picks the format.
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

void CheckConfig(Format format, std::string_view text) {
  auto read = trelvix::config::Decode(format, text, "fuzz");
  if (!read) return;
  if (!read->is_object()) std::abort();
  auto written = trelvix::config::Encode(format, *read);
  if (!written) return;
  auto again = trelvix::config::Decode(format, *written, "written");
  if (!again) std::abort();
  if (!Same(*again, trelvix::config::internal::ValidUtf8Tree(*read))) std::abort();
  auto rewritten = trelvix::config::Encode(format, *again);
  if (!rewritten || *rewritten != *written) std::abort();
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
  static constexpr Format kFormats[] = {Format::kJson,       Format::kToml, Format::kYaml,
                                        Format::kProperties, Format::kHcl,  Format::kDotenv,
                                        Format::kIni};
  size_t pick = data[0] % (std::size(kFormats) + 1);
  if (pick == std::size(kFormats)) {
    CheckKubeconfig(text);
  } else {
    CheckConfig(kFormats[pick], text);
  }
  return 0;
}
