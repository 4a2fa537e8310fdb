#include "platform/base/duration.h"

#include <cstdint>
#include <optional>

namespace trelvix {
namespace {

// |INT64_MIN|: magnitudes are summed unsigned, so the most negative value fits.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

constexpr uint64_t kMicro = 1000;
constexpr uint64_t kMilli = 1000 * kMicro;
constexpr uint64_t kSecond = 1000 * kMilli;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicro;  // us, micro sign, mu
  if (u == "ms") return kMilli;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The text between quotes in an error: control bytes and bytes outside ASCII as \xNN, so
// that a malformed value cannot break a log line or hide in it.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  return out + "\"";
}

std::unexpected<Error> Invalid(std::string_view text) {
  return Failf("time: invalid duration {}", Quote(text));
}

std::unexpected<Error> OutOfRange(std::string_view text) {
  return Failf("time: invalid duration {}: out of range", Quote(text));
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(text);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Invalid(text);
    uint64_t whole = 0;
    size_t n = 0;
    for (; n < s.size() && IsDigit(s[n]); n++) {
      if (whole > kMaxMagnitude / 10) return OutOfRange(text);
      whole = whole * 10 + static_cast<uint64_t>(s[n] - '0');
      if (whole > kMaxMagnitude) return OutOfRange(text);
    }
    bool had_whole = n > 0;
    s.remove_prefix(n);
    // The fraction as digits over a power of ten; digits past what 64 bits hold are below
    // a nanosecond of any unit and are ignored.
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t m = 0;
      bool full = false;
      for (; m < s.size() && IsDigit(s[m]); m++) {
        if (full) continue;
        if (frac > (kMaxMagnitude - 1) / 10 || scale > UINT64_MAX / 10) {
          full = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[m] - '0');
        scale *= 10;
      }
      had_frac = m > 0;
      s.remove_prefix(m);
    }
    if (!had_whole && !had_frac) return Invalid(text);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) u++;
    if (u == 0) return Failf("time: missing unit in duration {}", Quote(text));
    auto unit = UnitNanos(s.substr(0, u));
    if (!unit) {
      return Failf("time: unknown unit {} in duration {}", Quote(s.substr(0, u)), Quote(text));
    }
    s.remove_prefix(u);
    if (whole > kMaxMagnitude / *unit) return OutOfRange(text);
    uint64_t v = whole * *unit;
    if (frac > 0) {
      // Exact: frac * unit is below 2^63 * 2^42.
      __extension__ using u128 = unsigned __int128;
      v += static_cast<uint64_t>(static_cast<u128>(frac) * *unit / scale);
      if (v > kMaxMagnitude) return OutOfRange(text);
    }
    if (v > kMaxMagnitude - total) return OutOfRange(text);
    total += v;
  }
  if (neg) {
    // Negated in unsigned arithmetic, which also gives INT64_MIN for 2^63.
    return Duration(static_cast<int64_t>(uint64_t{0} - total));
  }
  if (total > kMaxMagnitude - 1) return OutOfRange(text);
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Prepends the fraction digits of v / 10^prec (trailing zeros dropped) and returns v / 10^prec.
uint64_t PrependFrac(std::string& out, uint64_t v, int prec) {
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; i++) {
    char d = static_cast<char>('0' + v % 10);
    print = print || d != '0';
    if (print) digits.insert(digits.begin(), d);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void PrependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  std::string out;
  if (u < kSecond) {
    int prec;
    if (u < kMicro) {
      prec = 0;
      out = "ns";
    } else if (u < kMilli) {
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

}  // namespace trelvix
