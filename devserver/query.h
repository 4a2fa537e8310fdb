#pragma once

// The parameters of a request's query, read as the real server reads them.

#include <map>
#include <string>
#include <string_view>

namespace trelvix::devserver {

// Each `&`-separated pair splits at its first `=` only (`labelSelector=app=web` selects
// app=web); `+` is a space and `%XX` a byte. A pair with a bad escape or a semicolon is
// dropped, and a name given twice keeps both values, in order.
std::multimap<std::string, std::string> ParseQuery(std::string_view query);

// The value of the hex digit `c` (either case), or -1: a %XX escape's, a chunk size's.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The query of a request target ("/path?query"): "" when it has none.
std::string_view QueryOf(std::string_view target);

}  // namespace trelvix::devserver
