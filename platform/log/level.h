#pragma once

// Severity levels, most severe first. The numeric values are stored in settings and
// compared directly: an entry is emitted when its value is not greater than the logger's.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::log {

enum class Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Every level in order from panic to trace.
inline constexpr std::array<Level, 7> kAllLevels = {Level::kPanic, Level::kFatal, Level::kError,
                                                    Level::kWarning, Level::kInfo, Level::kDebug,
                                                    Level::kTrace};

// "panic" ... "trace"; "unknown" for a value outside the seven levels.
std::string_view LevelName(Level level);

// Parses a level name without regard to case; "warn" is accepted for warning. The error
// names the rejected text: not a valid log level: "verbose".
Result<Level> ParseLevel(std::string_view text);

}  // namespace trelvix::log
