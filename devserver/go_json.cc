#include "devserver/go_json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace trelvix::devserver {
namespace {

// What the encoder writes for each byte of a string beyond the byte itself: a backslash for
// the short escapes, five more for \u00XX.
constexpr std::array<uint8_t, 256> kEscapeExtra = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 5;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) t[c] = 1;
  for (unsigned char c : {'<', '>', '&'}) t[c] = 5;
  return t;
}();

char ShortEscape(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return static_cast<char>(c);  // " and backslash stand for themselves
  }
}

// U+2028 or U+2029 starts at p[i] (E2 80 A8 / E2 80 A9).
bool LineSeparatorAt(const unsigned char* p, size_t i, size_t size) {
  return p[i] == 0xe2 && i + 2 < size && p[i + 1] == 0x80 && (p[i + 2] & 0xfe) == 0xa8;
}

}  // namespace

std::string GoJsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(GoJsonStringSize(s));
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = p[i];
    if (kEscapeExtra[c] == 1) {
      out += '\\';
      out += ShortEscape(c);
    } else if (kEscapeExtra[c] == 5) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (LineSeparatorAt(p, i, s.size())) {
      out += p[i + 2] == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

size_t GoJsonStringSize(std::string_view s) {
  // Plain pointers and a hoisted size: the unoptimised sanitizer build calls a function for
  // every access otherwise, and tests walk megabytes.
  const size_t size = s.size();
  const uint8_t* extra = kEscapeExtra.data();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = 2 + size;
  for (size_t i = 0; i < size; ++i) {
    n += extra[p[i]];
    if (LineSeparatorAt(p, i, size)) n += 3;
  }
  return n;
}

std::string GoJsonFloat(double d) {
  const double abs = std::fabs(d);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed)
                 .ptr;
  std::string out(buf, end);
  const size_t n = out.size();
  if (exponent && n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0')
    out.erase(n - 2, 1);  // e-07 is written e-7
  return out;
}

size_t GoJsonSize(const nlohmann::json& v) {
  using nlohmann::json;
  char buf[32];
  switch (v.type()) {
    case json::value_t::object: {
      size_t n = v.empty() ? 2 : 1 + v.size();  // braces and the commas between members
      for (auto it = v.begin(); it != v.end(); ++it)
        n += GoJsonStringSize(it.key()) + 1 + GoJsonSize(it.value());
      return n;
    }
    case json::value_t::array: {
      size_t n = v.empty() ? 2 : 1 + v.size();
      for (const auto& e : v) n += GoJsonSize(e);
      return n;
    }
    case json::value_t::string:
      return GoJsonStringSize(v.get_ref<const std::string&>());
    case json::value_t::boolean:
      return v.get<bool>() ? 4 : 5;
    case json::value_t::number_integer:
      return std::to_chars(buf, buf + sizeof buf, v.get<int64_t>()).ptr - buf;
    case json::value_t::number_unsigned:
      return std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>()).ptr - buf;
    case json::value_t::number_float:
      return GoJsonFloat(v.get<double>()).size();
    default:
      return 4;  // null
  }
}

}  // namespace trelvix::devserver
