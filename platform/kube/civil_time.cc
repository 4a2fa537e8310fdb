/*
 * Converts between Unix seconds and calendar dates with integer arithmetic alone, and builds the
 * text, protobuf and JSON forms of an Instant on top of that. Formatting goes through
 * CivilFromSeconds and parsing through its inverse, DaysFromCivil, so a change to one needs the
 * matching change in the other. JSON reading hands its string to ParseRFC3339, while marshalling
 * fills a buffer from the back, using the size that TimestampSize computes.
 */
#include "platform/kube/civil_time.h"

#include <fmt/format.h>

#include "platform/base/nlohmann_json.h"
#include "platform/kube/wire.h"

namespace trelvix::kube::civil {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Rounds down for negative years too: -1 gives (-1 - 399) / 400 = -1, so yoe stays within
  // 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives 0 and February 29 gives 337 + 28 = 365.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the count at 1970-01-01, which therefore yields 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d, hh, mm, ss;
};

Civil CivilFromSeconds(std::int64_t secs) {
  // Rounds down before 1970 as well: -1 gives day -1 and rem 86399, which is 1969-12-31 23:59:59.
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing. The last day of an era, 146096, gives 145999 / 365 =
  // 399 and not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.d = doy - (153 * mp + 2) / 5 + 1;
  c.m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year they were moved out of.
  c.y = static_cast<std::int64_t>(yoe) + era * 400 + (c.m <= 2);
  c.hh = static_cast<unsigned>(rem / 3600);
  c.mm = static_cast<unsigned>(rem / 60 % 60);
  c.ss = static_cast<unsigned>(rem % 60);
  return c;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, as it indexes the table; ParseRFC3339 checks the month first.
unsigned DaysIn(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits. On false, out may be unset or hold a partial value.
bool Digits(std::string_view s, size_t pos, size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(Instant t, int frac_digits) {
  Civil c = CivilFromSeconds(t.seconds);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.y, c.m, c.d, c.hh, c.mm, c.ss);
  if (frac_digits > 0) {
    std::string ns = fmt::format("{:09d}", t.nanos);
    // Cuts the fraction, without rounding: 123456789 with six digits becomes ".123456".
    out += "." + ns.substr(0, static_cast<size_t>(frac_digits));
  }
  out += "Z";
  return out;
}

std::string FormatGoString(Instant t) {
  Civil c = CivilFromSeconds(t.seconds);
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.y, c.m, c.d, c.hh, c.mm, c.ss);
  if (t.nanos != 0) {
    std::string ns = fmt::format("{:09d}", t.nanos);
    // Nanos is not zero here, so a digit to keep exists: "120000000" becomes "12".
    ns.erase(ns.find_last_not_of('0') + 1);
    out += "." + ns;
  }
  out += " +0000 UTC";
  return out;
}

Result<Instant> ParseRFC3339(std::string_view s, int frac_digits) {
  auto bad = [&]() {
    return Failf("parsing time \"{}\" as \"2006-01-02T15:04:05Z07:00\": cannot parse", s);
  };
  unsigned y, mo, d, hh, mi, ss;
  // The length test must come before the fixed positions are indexed.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, hh) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, ss)) {
    return bad();
  }
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || (frac_digits >= 0 && n != static_cast<size_t>(frac_digits))) return bad();
    // Scales to nine digits: "5" becomes 500000000, and digits after the ninth are dropped.
    for (size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < n ? s[start + i] - '0' : 0);
  } else if (frac_digits > 0) {
    return bad();
  }
  std::int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh >= 24 || om >= 60) {
      return bad();
    }
    // Local time minus offset is UTC, so 12:00+02:00 ends up as 10:00. The sign is read before pos
    // moves on.
    offset = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The month test comes before DaysIn, which would otherwise index outside its table. Second 60
  // is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || hh > 23 || mi > 59 || ss > 59) {
    return Failf("parsing time \"{}\": value out of range", s);
  }
  Instant t;
  t.seconds = DaysFromCivil(y, mo, d) * 86400 + hh * 3600 + mi * 60 + ss - offset;
  t.nanos = static_cast<std::int32_t>(nanos);
  return t;
}

size_t TimestampSize(bool zero, Instant t) {
  if (zero) return 0;
  // One tag byte per field. Negative seconds become a large unsigned value and take ten bytes.
  return 1 + wire::VarintSize(static_cast<std::uint64_t>(t.seconds)) + 1 +
         wire::VarintSize(static_cast<std::uint64_t>(t.nanos));
}

Result<size_t> MarshalTimestamp(std::span<std::uint8_t> buf, bool zero, Instant t,
                                std::string_view type) {
  size_t need = TimestampSize(zero, t);
  if (buf.size() < need) {
    return Failf("proto: {}: buffer of {} bytes, need {}", type, buf.size(), need);
  }
  if (need == 0) return 0;
  // Written back to front, so nanos goes first and seconds ends up ahead of it. The record fills
  // the last bytes of buf, not the first.
  size_t i = wire::PutVarintBefore(buf, buf.size(), static_cast<std::uint64_t>(t.nanos));
  buf[--i] = 0x10;
  i = wire::PutVarintBefore(buf, i, static_cast<std::uint64_t>(t.seconds));
  buf[--i] = 0x08;
  return need;
}

Result<Instant> UnmarshalTimestamp(std::span<const std::uint8_t> data) {
  // An empty body means year 1, but a non-empty one starts from 0, so a missing seconds field
  // there means 1970.
  if (data.empty()) return Instant{};
  Instant t{0, 0};
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start = pos;
    auto tag = wire::ReadTag(data, pos, "Timestamp");
    if (!tag) return std::unexpected(tag.error());
    if (tag->field == 1 || tag->field == 2) {
      if (tag->wire_type != 0) {
        return std::unexpected(
            wire::WrongWireType(tag->wire_type, tag->field == 1 ? "Seconds" : "Nanos"));
      }
      auto v = wire::ReadVarint(data, pos);
      if (!v) return std::unexpected(v.error());
      if (tag->field == 1) {
        t.seconds = static_cast<std::int64_t>(*v);
      } else {
        t.nanos = static_cast<std::int32_t>(*v);
      }
    } else {
      // Skipping restarts at the tag, hence start and not pos.
      auto n = wire::SkipField(data, start);
      if (!n) return std::unexpected(n.error());
      pos = start + *n;
    }
  }
  return t;
}

// The text is not escaped, so it must hold no quotes, backslashes or control characters.
void AppendTimestampJSON(std::string& out, bool zero, std::string_view text) {
  if (zero) {
    out += "null";
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

Result<std::optional<Instant>> ReadTimestampJSON(std::string_view v, std::string_view type,
                                                 int frac_digits) {
  // With exceptions turned off, bad input comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(v, nullptr, false);
  if (j.is_discarded()) return Failf("{}: invalid JSON value {}", type, v);
  if (j.is_null()) return std::optional<Instant>();
  if (!j.is_string()) return Failf("{}: JSON value is not a string: {}", type, v);
  auto i = ParseRFC3339(j.get<std::string>(), frac_digits);
  if (!i) return std::unexpected(i.error());
  return std::optional<Instant>(*i);
}

}  // namespace trelvix::kube::civil
