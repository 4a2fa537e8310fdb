#pragma once

// Durations in the text form of the command line and the configuration store: an optional
// sign, then a sequence of decimal numbers, each with an optional fraction and a unit (ns,
// us, µs, ms, s, m, h), such as 5m, 90s, 1h30m or 1.5h; "0" alone needs no unit. Printing
// gives the canonical form (5m0s, 1h30m0s, 1.5s, 300ms, 0s), which reads back as the same
// value for the whole range, -2562047h47m16.854775808s to 2562047h47m16.854775807s.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix {

using Duration = std::chrono::nanoseconds;

// Errors read `time: invalid duration "<text>"` (with ": out of range" when the value does
// not fit), `time: missing unit in duration "<text>"` or
// `time: unknown unit "<unit>" in duration "<text>"`.
Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace trelvix
