#pragma once

// The duration text form of settings: a signed sequence of decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, ms, s, m, h), such as "5m", "1h30m" or "1.5s";
// "0" alone is allowed. Printing gives the canonical form ("5m0s", "1h30m0s", "300ms", "0s").

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::config {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace trelvix::config
