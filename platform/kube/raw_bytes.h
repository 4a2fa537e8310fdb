#pragma once

// Embedded JSON kept as bytes: runtime RawExtension and meta/v1 FieldsV1. Both distinguish
// absent (no bytes, JSON null, no protobuf field) from present, even when present is empty.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::kube {

namespace internal {

// The shared shape; `kField` names the field in decode errors, `kMessage` the message.
template <typename Tag>
class RawBytes {
 public:
  RawBytes() = default;
  explicit RawBytes(std::string raw) : raw_(std::move(raw)) {}

  const std::optional<std::string>& Raw() const { return raw_; }
  void SetRaw(std::optional<std::string> raw) { raw_ = std::move(raw); }
  bool IsZero() const { return !raw_.has_value(); }
  friend bool operator==(const RawBytes&, const RawBytes&) = default;

  // Protobuf body: field 1 (bytes) written when present.
  size_t Size() const;
  Result<size_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;
  Status Unmarshal(std::span<const std::uint8_t> data);

  // The bytes as they are; null when absent.
  void AppendJSON(std::string& out) const { out += raw_ ? *raw_ : "null"; }
  // `null` leaves it as it is; anything else is kept verbatim (it must be valid JSON).
  Status ReadJSON(std::string_view json_value);

 private:
  std::optional<std::string> raw_;
};

struct RawExtensionTag {
  static constexpr std::string_view kMessage = "RawExtension";
  static constexpr std::string_view kField = "Raw";
};
struct FieldsV1Tag {
  static constexpr std::string_view kMessage = "FieldsV1";
  static constexpr std::string_view kField = "Raw";
};

extern template class RawBytes<RawExtensionTag>;
extern template class RawBytes<FieldsV1Tag>;

}  // namespace internal

// runtime RawExtension {bytes raw = 1}: an embedded object's JSON, passed through untouched.
using RawExtension = internal::RawBytes<internal::RawExtensionTag>;
// meta/v1 FieldsV1 {bytes Raw = 1}: a managed-fields set as a JSON object.
using FieldsV1 = internal::RawBytes<internal::FieldsV1Tag>;

}  // namespace trelvix::kube
