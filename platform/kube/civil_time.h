#pragma once

// Calendar arithmetic and RFC 3339 reading/writing shared by Time and MicroTime.

#include <cstdint>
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

}  // namespace trelvix::kube::civil
