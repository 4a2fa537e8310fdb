/*
 * Converts between duration text and a signed 64-bit nanosecond count. ParseDuration strips one
 * sign, then consumes number-and-unit segments from the front of the text, adding each to an
 * unsigned total that is checked before every addition. FormatDuration goes the other way from the
 * unsigned magnitude and puts the sign back last. Both rest on the same unit constants.
 */
#include "platform/command/duration.h"

#include <cstdint>
#include <limits>

namespace trelvix::command {
namespace {

constexpr uint64_t kNano = 1;
constexpr uint64_t kMicro = 1000 * kNano;
constexpr uint64_t kMilli = 1000 * kMicro;
constexpr uint64_t kSecond = 1000 * kMilli;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

bool UnitScale(std::string_view unit, uint64_t* scale) {
  struct U {
    std::string_view name;
    uint64_t scale;
  };
  // Names are compared whole and byte for byte, so "MS" is unknown. Three spellings share kMicro.
  static constexpr U kUnits[] = {{"ns", kNano},         {"us", kMicro}, {"\xC2\xB5s", kMicro},
                                 {"\xCE\xBCs", kMicro}, {"ms", kMilli}, {"s", kSecond},
                                 {"m", kMinute},        {"h", kHour}};
  for (const U& u : kUnits) {
    if (u.name == unit) {
      *scale = u.scale;
      return true;
    }
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Writes the fraction of v (prec digits) without trailing zeros, then the integer part;
// returns the text of v / 10^prec with its fraction.
std::string WithFraction(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Latches at the first non-zero digit from the right: v=1500 with prec=3 skips two zeros,
    // keeps the 5 and gives "1.5".
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string quoted = fmt::format("\"{}\"", text);
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; since the sign is already gone, "-0" and "+0"
  // pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return Failf("time: invalid duration {}", quoted);
  // The cap applies to the magnitude for either sign, so the negation at the end cannot overflow.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Failf("time: invalid duration {}", quoted);
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && IsDigit(s[i])) {
      // Tests whole * 10 + digit <= kMax without computing it. The scan continues after an
      // overflow, but the value is no longer updated.
      if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      i++;
    }
    if (overflow) return Failf("time: invalid duration {}", quoted);
    bool had_whole = i > 0;
    // Fraction: kept as digits with a running scale so that 1.5h is exact.
    uint64_t frac = 0;
    uint64_t frac_scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      i++;
      size_t start = i;
      while (i < s.size() && IsDigit(s[i])) {
        // The scale stops growing at 10^18, so at most 18 fraction digits count; later ones are
        // consumed and ignored.
        if (frac_scale <= kMax / 10 && frac <= kMax / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          frac_scale *= 10;
        }
        i++;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) return Failf("time: invalid duration {}", quoted);
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) u++;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Failf("time: missing unit in duration {}", quoted);
    uint64_t scale = 0;
    if (!UnitScale(unit, &scale)) {
      return Failf("time: unknown unit \"{}\" in duration {}", unit, quoted);
    }
    // Dividing avoids a wrapping product: for hours the largest whole part is 2562047, and
    // 2562048h is refused.
    if (whole > kMax / scale) return Failf("time: invalid duration {}", quoted);
    uint64_t value = whole * scale;
    if (frac > 0) {
      // For 1.5h this is 5 * 3600000000000 / 10, half an hour in nanoseconds. The cast below drops
      // anything under one nanosecond.
      long double part = static_cast<long double>(frac) * static_cast<long double>(scale) /
                         static_cast<long double>(frac_scale);
      value += static_cast<uint64_t>(part);
      if (value > kMax) return Failf("time: invalid duration {}", quoted);
    }
    if (value > kMax - total) return Failf("time: invalid duration {}", quoted);
    total += value;
    s.remove_prefix(u);
  }
  int64_t signed_total = static_cast<int64_t>(total);
  return Duration(negative ? -signed_total : signed_total);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Two's complement negation in unsigned arithmetic also covers the minimum value.
  uint64_t u = negative ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < kSecond) {
    if (u < kMicro) {
      out = std::to_string(u) + "ns";
    } else if (u < kMilli) {
      out = WithFraction(u, 3) + "\xC2\xB5s";
    } else {
      out = WithFraction(u, 6) + "ms";
    }
  } else {
    uint64_t hours = u / kHour;
    uint64_t minutes = (u / kMinute) % 60;
    // Seconds carry nine fraction digits because the remainder is still in nanoseconds.
    std::string seconds = WithFraction(u % kMinute, 9);
    if (hours > 0) out += std::to_string(hours) + "h";
    // Zero minutes are printed once hours are present, so two hours give "2h0m0s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += seconds + "s";
  }
  return negative ? "-" + out : out;
}

}  // namespace trelvix::command
