/*
 * Turns a query string into decoded name and value pairs. ParseQuery cuts at `&` and `=` on the
 * raw text and only then has Unescape decode each half, so an escaped `%26` or `%3D` stays part of
 * its name or value.
 */
#include "devserver/query.h"

#include <optional>

namespace trelvix::devserver {
namespace {

std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must be there: in "%4", 0 + 2 reaches the size 2 and the escape is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::multimap<std::string, std::string> ParseQuery(std::string_view query) {
  std::multimap<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    // emplace puts an equal key after those already there, which keeps repeated names in order.
    out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

std::string_view QueryOf(std::string_view target) {
  size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

}  // namespace trelvix::devserver
