/*
 * Reads a stored json value as the type a caller asks for, without reporting failure. The
 * converters switch on the json type; numbers and booleans are converted directly, while strings
 * go through the text parsers above them, which return nullopt for unreadable input. The public
 * functions turn that into false, 0 or an empty result, and ReadDuration alone passes the nullopt
 * on. No state is kept between calls.
 */
#include "platform/config/convert.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/base/duration.h"
#include "platform/base/nlohmann_json.h"
#include "platform/config/codecs.h"

namespace trelvix::config {
namespace {

using nlohmann::json;

// With no precision given, to_chars writes the shortest digits that read back as the same double,
// and the fixed format keeps out exponents: 1e21 gives "1000000000000000000000".
std::string FormatFloatFixed(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 digits and the tiniest ones need somewhat over 320 characters, so
  // 400 is enough and r.ec is not checked.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Matches exact spellings, with no trimming or case folding: "tRuE" and " true" give nullopt.
std::optional<bool> ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// A whole number with an optional sign and a base prefix (0x, 0o, 0b, or 0 for octal).
std::optional<int64_t> ParseIntText(std::string_view s) {
  // "10.0" and "10.00" read as 10.
  if (auto dot = s.find('.'); dot != std::string_view::npos && dot + 1 < s.size() &&
                              s.find_first_not_of('0', dot + 1) == std::string_view::npos) {
    s = s.substr(0, dot);
  }
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal because of the size check. "017" takes the last branch and is read as
  // octal 17, which is 15; "0x1f" gives 31.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // The sign is passed along instead of being applied afterwards, so that "-9223372036854775808"
  // fits even though its digits alone exceed int64.
  auto v = internal::WholeNumber(s, base, neg);
  if (!v || v->is_number_unsigned()) return std::nullopt;  // beyond int64
  return v->get<int64_t>();
}

std::optional<double> ParseFloatText(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars accepts a minus sign itself, so without this check "+-3" or "--3" would pass as a
  // number.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // The whole text must be consumed: "1.5x" stops at the x and is refused, as is a number too
  // large for a double.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return neg ? -d : d;
}

int64_t FloatToInt(double d) {
  // Casting a NaN or an out-of-range double to an integer is undefined, so these give 0. The bound
  // is 2^63, which a double holds exactly: as a positive value it is already too large, but -2^63
  // is INT64_MIN and still fits, hence >= on one side and < on the other.
  if (std::isnan(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) return 0;
  return static_cast<int64_t>(d);
}

}  // namespace

std::string ToString(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float:
      return FormatFloatFixed(v.get<double>());
    default:
      return "";
  }
}

bool ToBool(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
      return v.get<int64_t>() != 0;
    case json::value_t::number_unsigned:
      return v.get<uint64_t>() != 0;
    case json::value_t::number_float:
      return v.get<double>() != 0;
    case json::value_t::string:
      return ParseBoolText(v.get_ref<const std::string&>()).value_or(false);
    default:
      return false;
  }
}

int64_t ToInt(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
      return v.get<int64_t>();
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // A value above int64 gives 0; it is neither clamped nor wrapped.
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? 0
                 : static_cast<int64_t>(u);
    }
    case json::value_t::number_float:
      return FloatToInt(v.get<double>());
    case json::value_t::string:
      return ParseIntText(v.get_ref<const std::string&>()).value_or(0);
    default:
      return 0;
  }
}

double ToFloat(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    case json::value_t::number_float:
      return v.get<double>();
    case json::value_t::string:
      return ParseFloatText(v.get_ref<const std::string&>()).value_or(0);
    default:
      return 0;
  }
}

std::optional<std::chrono::nanoseconds> ReadDuration(const json& v) {
  using std::chrono::nanoseconds;
  switch (v.type()) {
    case json::value_t::number_integer:
      return nanoseconds(v.get<int64_t>());
    case json::value_t::number_unsigned:
      // Going through ToInt means that a count above int64 reads as 0ns, not as nullopt.
      return nanoseconds(ToInt(v));
    case json::value_t::number_float:
      return nanoseconds(FloatToInt(v.get<double>()));
    case json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      // A text with no unit letter at all is a count of nanoseconds.
      bool has_unit = s.find_first_of("nsum\xC2\xB5h") != std::string::npos;
      // "1000" is parsed as "1000ns". An empty text becomes a bare "ns", which has no number and
      // so is unreadable.
      auto d = has_unit ? ParseDuration(s) : ParseDuration(s + "ns");
      if (!d) return std::nullopt;
      return *d;
    }
    // Booleans land here too, unlike in ToInt, where true is 1.
    default:
      return std::nullopt;
  }
}

std::chrono::nanoseconds ToDuration(const json& v) {
  return ReadDuration(v).value_or(std::chrono::nanoseconds(0));
}

std::vector<std::string> ToStringSlice(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    // The result has one entry for each element; a null or nested list inside becomes "" and keeps
    // its place.
    for (const auto& e : v) out.push_back(ToString(e));
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
      size_t j = i;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
      // After trailing white space j equals i at the end of the text, and this check keeps an
      // empty last entry out.
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

}  // namespace trelvix::config
