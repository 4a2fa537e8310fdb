/*
 * Forwards single code point work to the base utf8 helpers and adds whole-text decoding and an
 * ASCII test.
 */
#include "platform/yaml/utf8.h"

#include "platform/base/utf8.h"

namespace trelvix::yaml {

char32_t DecodeAt(std::string_view s, std::size_t& i) { return utf8::Decode(s, i); }

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(utf8::Decode(s, i));
  return out;
}

bool IsAscii(std::string_view s) {
  // Any high bit survives the OR; empty text counts as ASCII.
  unsigned char any = 0;
  for (char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

void AppendUtf8(std::string& out, char32_t c) { utf8::Append(out, c); }

}  // namespace trelvix::yaml
