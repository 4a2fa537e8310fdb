/*
 * Parses and prints durations such as "1h30m" as a signed 64-bit count of nanoseconds.
 * ParseDuration reads number and unit pairs from left to right and adds them up as an unsigned
 * magnitude, applying the sign at the end. FormatDuration also works on the magnitude, but builds
 * its text from the smallest unit backwards, putting each piece in front of the last.
 */
#include "platform/config/duration.h"

#include <cstdint>
#include <optional>

namespace trelvix::config {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // us, micro sign, mu
  if (u == "ms") return 1000'000;
  if (u == "s") return 1000'000'000;
  if (u == "m") return uint64_t{60} * 1000'000'000;
  if (u == "h") return uint64_t{3600} * 1000'000'000;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The reason stands before the word "duration", which is why one caller passes "missing unit in":
// the message for "5" is: time: missing unit in duration "5".
std::unexpected<Error> Invalid(std::string_view text, std::string_view why) {
  return Failf("time: {} duration \"{}\"", why, text);
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" and "+0"
  // pass too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Invalid(text, "invalid");
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(text, "invalid");
    uint64_t whole = 0;
    size_t n = 0;
    for (; n < s.size() && IsDigit(s[n]); n++) {
      if (whole > (kMaxMagnitude - 9) / 10) return Invalid(text, "invalid");
      whole = whole * 10 + static_cast<uint64_t>(s[n] - '0');
    }
    bool had_whole = n > 0;
    s.remove_prefix(n);
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t m = 0;
      bool overflow = false;
      for (; m < s.size() && IsDigit(s[m]); m++) {
        // Surplus digits are skipped but still counted in m, so that the unit after them is found.
        if (overflow) continue;
        if (frac > (kMaxMagnitude - 9) / 10) {
          overflow = true;  // further digits cannot change the result
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[m] - '0');
        scale *= 10;
      }
      had_frac = m > 0;
      s.remove_prefix(m);
    }
    // ".5s" and "5.s" are both accepted, but a point with no digit on either side is not.
    if (!had_whole && !had_frac) return Invalid(text, "invalid");
    // The unit runs up to the next digit or point, so "1h30m" splits into "h" and "m", and "5 m"
    // has the unknown unit " m".
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) u++;
    if (u == 0) return Invalid(text, "missing unit in");
    auto unit = UnitNanos(s.substr(0, u));
    if (!unit) return Failf("time: unknown unit \"{}\" in duration \"{}\"", s.substr(0, u), text);
    s.remove_prefix(u);
    // Checked by division before multiplying, because the product could wrap: 2562047 is the
    // largest whole number of hours that passes.
    if (whole > kMaxMagnitude / *unit) return Invalid(text, "invalid");
    uint64_t v = whole * *unit;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale is 10, so 5 * (3600e9 / 10) adds 1800e9 to the 3600e9
      // already in v. The cast drops any part below one nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kMaxMagnitude) return Invalid(text, "invalid");
    }
    total += v;
    if (total > kMaxMagnitude) return Invalid(text, "invalid");
  }
  // The magnitude 2^63 has no positive int64 to negate, so INT64_MIN is returned directly.
  // "-2562047h47m16.854775808s" is that value; without the sign it is refused below.
  if (neg)
    return std::chrono::nanoseconds(total == kMaxMagnitude ? INT64_MIN
                                                           : -static_cast<int64_t>(total));
  if (total > kMaxMagnitude - 1) return Invalid(text, "invalid");
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Prepends the fraction digits of v / 10^prec (trailing zeros dropped) and returns v / 10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; i++) {
    char d = static_cast<char>('0' + v % 10);
    // Once a nonzero digit is seen, later zeros are kept: 1050 with prec 3 gives ".05" and returns
    // 1.
    print = print || d != '0';
    if (print) digits.insert(digits.begin(), d);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Subtracting in unsigned arithmetic gives the right magnitude for INT64_MIN too, where negating
  // n would overflow.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  std::string out;
  // Below one second a single unit is used, with a fraction if needed: 1500 gives 1.5
  // microseconds.
  if (u < 1000'000'000) {
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "ns";
    } else if (u < 1000'000) {
      prec = 3;
      out = "\xC2\xB5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = PrependFrac(out, u, prec);
    PrependInt(out, u);
  } else {
    out = "s";
    u = PrependFrac(out, u, 9);
    PrependInt(out, u % 60);
    u /= 60;
    // Minutes and hours appear only when reached, but lower fields stay even at zero: 3600 seconds
    // print as "1h0m0s" and 90 as "1m30s".
    if (u > 0) {
      out.insert(0, "m");
      PrependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        PrependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace trelvix::config
