/*
 * Builds byte vectors from hex text or plain strings and joins two of them, so tests can spell out
 * wire data.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trelvix::apis::service::v1::testing {

// "0a 02 6e 31" -> bytes; blanks are ignored.
inline std::vector<std::uint8_t> Hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  // Holds the first digit of a pair, or -1 when none is waiting. Characters other than 0-9 and a-f
  // are skipped, even between two digits.
  int hi = -1;
  for (char c : s) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<std::uint8_t> Bytes(std::string_view s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline std::vector<std::uint8_t> Cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace trelvix::apis::service::v1::testing
