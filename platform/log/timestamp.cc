/*
 * Splits the instant into seconds and milliseconds, converts the seconds to calendar fields in the
 * fixed or local zone, and prints the chosen layout.
 */
#include <ctime>

#include <fmt/format.h>

#include "platform/log/formatter.h"

namespace trelvix::log {

std::string FormatTimestamp(std::chrono::system_clock::time_point t, TimestampLayout layout,
                            std::optional<std::chrono::seconds> utc_offset) {
  using namespace std::chrono;
  auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Floor division so instants before the epoch keep a positive millisecond part.
  long long secs = ms_total / 1000;
  long long ms = ms_total % 1000;
  // Division truncates toward zero: -1 ms gives second 0 and remainder -1, corrected here to
  // second -1 and 999 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  std::tm tm{};
  long offset = 0;
  if (utc_offset) {
    offset = static_cast<long>(utc_offset->count());
    // Shifting first lets the UTC conversion yield the wall clock of the wanted zone.
    std::time_t shifted = static_cast<std::time_t>(secs + offset);
    gmtime_r(&shifted, &tm);
  } else {
    std::time_t tt = static_cast<std::time_t>(secs);
    localtime_r(&tt, &tm);
    // The local offset is the one in force at that instant, daylight saving included.
    offset = tm.tm_gmtoff;
  }
  if (layout == TimestampLayout::kShort) {
    return fmt::format("{:02}-{:02}|{:02}:{:02}:{:02}.{:03}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec, ms);
  }
  std::string zone = "Z";
  if (offset != 0) {
    char sign = offset < 0 ? '-' : '+';
    long abs = offset < 0 ? -offset : offset;
    // For -19800 s the parts are 5 and 30, giving "-05:30".
    zone = fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs % 3600) / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, zone);
}

}  // namespace trelvix::log
