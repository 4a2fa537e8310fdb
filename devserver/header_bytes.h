#pragma once

// What a byte may be in a head's or a trailer's header line, as Go's readers take it: one
// table for the head reader and the chunked body's trailer reader, so that both change
// together.

#include <array>
#include <cstdint>
#include <string_view>

namespace trelvix::devserver {

namespace header_bytes {
// In a token (RFC 9110), as Go's validHeaderFieldByte takes one; in a header value, as Go's
// validHeaderValueByte (a tab, visible ASCII, a space and obs-text, no other control
// character: CR, LF, NUL and DEL among them).
enum : uint8_t { kToken = 1, kValue = 2 };
inline constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) classes[c] |= kValue;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      classes[c] |= kToken;
  }
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) classes[static_cast<uint8_t>(c)] |= kToken;
  return classes;
}();
}  // namespace header_bytes

inline bool TokenByte(char c) {
  return header_bytes::kClasses[static_cast<uint8_t>(c)] & header_bytes::kToken;
}
inline bool ValueByte(char c) {
  return header_bytes::kClasses[static_cast<uint8_t>(c)] & header_bytes::kValue;
}
// The blanks a header line may hold around a value, and at the start of a folded line.
inline bool Blank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace trelvix::devserver
