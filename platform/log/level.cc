/*
 * Maps levels to lower-case names and back. Parsing compares against the same names that printing
 * uses, so renaming a level changes both directions.
 */
#include "platform/log/level.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace trelvix::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "warn") return Level::kWarning;
  for (Level l : kAllLevels) {
    if (lower == LevelName(l)) return l;
  }
  // Quotes the text as given, not the lowered copy.
  return Failf("not a valid log level: \"{}\"", text);
}

}  // namespace trelvix::log
