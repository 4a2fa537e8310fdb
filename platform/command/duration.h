#pragma once

// Durations in the textual form the command line and the configuration use: a sequence of
// decimal numbers, each with an optional fraction and a unit (ns, us, µs, ms, s, m, h),
// such as 5m, 90s, 1h30m or 1.5h, with an optional sign. Printing gives the canonical
// form, e.g. 5m0s, 1h30m0s, 1.5s, 300ms, 0s.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::command {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace trelvix::command
