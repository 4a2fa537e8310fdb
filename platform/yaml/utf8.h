#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trelvix::yaml {

// The code point at byte `i` of UTF-8 text; `i` moves past it. An invalid byte is U+FFFD
// and moves `i` by one.
char32_t DecodeAt(std::string_view s, std::size_t& i);

// The same with the ASCII case inline, for loops over keys and scalars.
inline char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return DecodeAt(s, i);
}

// Code points of UTF-8 text; an invalid byte becomes U+FFFD.
std::u32string DecodeUtf8(std::string_view s);

// True when every byte is ASCII, so bytes and code points are the same.
bool IsAscii(std::string_view s);

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, char32_t c);

// Characters a YAML stream may hold as they are.
inline bool IsPrintable(char32_t c) {
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace trelvix::yaml
