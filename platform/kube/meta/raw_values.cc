/*
 * Builds the text forms of the embedded-JSON records. Both AppendJSON methods share one helper
 * that compacts the held bytes, while the String and PlainValue forms of RawExtension share
 * another that lists the bytes in decimal.
 */
#include "platform/kube/meta/raw_values.h"

#include "platform/json/writer.h"

namespace trelvix::kube::meta::v1 {

namespace {

void AppendBytes(std::string& out, const std::optional<std::string>& raw) {
  out += '[';
  if (raw) {
    for (std::size_t i = 0; i < raw->size(); ++i) {
      if (i) out += ' ';
      // The cast keeps bytes above 127 positive: 0xC3 prints as 195, not -61 where char is signed.
      out += std::to_string(static_cast<unsigned char>((*raw)[i]));
    }
  }
  out += ']';
}

// Absent and empty bytes have no JSON text of their own: null.
Status AppendRawJSON(std::string& out, const std::optional<std::string>& raw,
                     std::string_view what) {
  if (!raw || raw->empty()) {
    out += "null";
    return {};
  }
  // Compacting parses the text, so malformed bytes surface here, with the record's name added to
  // the error.
  if (auto st = json::AppendCompact(out, *raw); !st) {
    return std::unexpected(Error::Context(std::string(what), st.error()));
  }
  return {};
}

}  // namespace

Status FieldsV1::AppendJSON(std::string& out) const {
  return AppendRawJSON(out, Raw(), "FieldsV1");
}

Status RawExtension::AppendJSON(std::string& out) const {
  return AppendRawJSON(out, Raw(), "RawExtension");
}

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
