/*
 * Builds the quoted form in one pass, byte by byte, with no UTF-8 decoding.
 */
#include "platform/base/quote.h"

#include <fmt/format.h>

namespace trelvix {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned matters: as a signed char, a byte from 0x80 on would be negative and pass the c <
  // 0x20 test.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace trelvix
