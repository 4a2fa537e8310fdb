#pragma once

// The one UTF-8 rule of the code base: a byte that does not begin a well-formed sequence
// stands for one U+FFFD on its own, and decoding goes on at the next byte. This is what the
// API server's Go code does, so texts we repair read the same there and here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trelvix::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence that begins at p (1 for ASCII), or 0 when the
// byte at p begins none (overlong forms, surrogates, values past U+10FFFF, cut sequences).
inline std::size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  std::uint32_t r = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    r = (r << 6) | (p[i] & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

inline std::size_t SequenceLength(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return SequenceLength(p + i, p + s.size());
}

// The code point at byte i; i moves past it. A byte that begins no sequence is U+FFFD and
// moves i by one.
inline char32_t Decode(std::string_view s, std::size_t& i) {
  const std::size_t n = SequenceLength(s, i);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  const auto c = static_cast<unsigned char>(s[i]);
  char32_t r = n == 1 ? c : c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return r;
}

// Appends the UTF-8 form of a code point (below U+110000).
inline void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The text with each byte that begins no well-formed sequence replaced by U+FFFD.
inline std::string Valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = SequenceLength(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace trelvix::utf8
