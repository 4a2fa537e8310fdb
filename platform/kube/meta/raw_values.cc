#include "platform/kube/meta/raw_values.h"

namespace trelvix::kube::meta::v1 {

namespace {

void AppendBytes(std::string& out, const std::optional<std::string>& raw) {
  out += '[';
  if (raw) {
    for (std::size_t i = 0; i < raw->size(); ++i) {
      if (i) out += ' ';
      out += std::to_string(static_cast<unsigned char>((*raw)[i]));
    }
  }
  out += ']';
}

}  // namespace

std::string RawExtension::String() const {
  std::string out = "&RawExtension{Raw:";
  AppendBytes(out, Raw());
  out += ",}";
  return out;
}

void RawExtension::PlainValue(std::string& out) const {
  out += '{';
  AppendBytes(out, Raw());
  out += " <nil>}";
}

}  // namespace trelvix::kube::meta::v1
