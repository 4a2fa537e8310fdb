#pragma once

// Calendar arithmetic, RFC 3339 reading/writing, and the protobuf and JSON forms that Time
// and MicroTime share (they differ only in their fraction digits and in their type name).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::kube::civil {

// Unix seconds of 0001-01-01T00:00:00Z, the zero time.
inline constexpr std::int64_t kZeroUnixSeconds = -62135596800;

struct Instant {
  std::int64_t seconds = kZeroUnixSeconds;  // Unix seconds
  std::int32_t nanos = 0;                   // 0..999999999
};

// "2006-01-02T15:04:05" plus `frac_digits` fraction digits (0 for none) and "Z", in UTC.
std::string FormatRFC3339(Instant t, int frac_digits);
// Go's default text form in UTC: "2006-01-02 15:04:05[.fraction] +0000 UTC", fraction
// without trailing zeros.
std::string FormatGoString(Instant t);

// RFC 3339 as the Go parser reads it. frac_digits < 0: an optional fraction of any length;
// otherwise exactly that many fraction digits are required.
Result<Instant> ParseRFC3339(std::string_view text, int frac_digits);

// The protobuf body {int64 seconds = 1; int32 nanos = 2}: empty for the zero time, otherwise
// both fields. `type` names the record in errors ("Time", "MicroTime").
size_t TimestampSize(bool zero, Instant t);
Result<size_t> MarshalTimestamp(std::span<std::uint8_t> buf, bool zero, Instant t,
                                std::string_view type);
// Both fields as they were written; an empty body is the zero time.
Result<Instant> UnmarshalTimestamp(std::span<const std::uint8_t> data);

// JSON: null for the zero time, otherwise `text` as a JSON string.
void AppendTimestampJSON(std::string& out, bool zero, std::string_view text);
// A JSON null (nullopt) or a string read as ParseRFC3339 does with `frac_digits`.
Result<std::optional<Instant>> ReadTimestampJSON(std::string_view json_value, std::string_view type,
                                                 int frac_digits);

}  // namespace trelvix::kube::civil
