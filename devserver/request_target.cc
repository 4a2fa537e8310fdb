#include "devserver/request_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

#include "devserver/query.h"

namespace trelvix::devserver {
namespace {

bool Hex(char c) { return HexValue(c) >= 0; }

// `lower` is in lower case.
bool SameLetters(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Every `%` starts an escape of two hex digits, as Go's unescape takes one.
bool EscapesValid(std::string_view s) {
  for (size_t at = s.find('%'); at != std::string_view::npos; at = s.find('%', at + 1)) {
    if (at + 2 >= s.size() || !Hex(s[at + 1]) || !Hex(s[at + 2])) return false;
  }
  return true;
}

// An ASCII byte a host may hold as it is (Go's shouldEscape for a host is false for it).
bool HostByte(unsigned char c) {
  return c < 0x80 && (std::isalnum(c) ||
                      std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
                          std::string_view::npos);
}

// A URL's host (or, `zone`, an IPv6 zone's, from its `%25` on) as Go's unescape takes it:
// bytes past ASCII and those a host may hold. In a host an escape stands only for a byte past
// ASCII, or is `%25`; in a zone for a byte the zone could hold as it is, a space (which
// Windows puts there), or is `%25`.
bool HostBytesValid(std::string_view s, bool zone) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !Hex(s[i + 1]) || !Hex(s[i + 2])) return false;
      auto v = static_cast<unsigned char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      bool percent = v == '%';
      if (zone ? !percent && v != ' ' && !HostByte(v) : v < 0x80 && !percent) return false;
      i += 2;
    } else if (c < 0x80 && !HostByte(c)) {
      return false;
    }
  }
  return true;
}

// ":" and digits, or nothing.
bool PortValid(std::string_view colon_port) {
  return colon_port.empty() ||
         (colon_port[0] == ':' && std::all_of(colon_port.begin() + 1, colon_port.end(),
                                              [](char c) { return c >= '0' && c <= '9'; }));
}

// A URL's host and port as current Go's url parser takes them: brackets only around an IPv6
// address (with a zone of at least one byte, brought in by %25), and for http and https one
// colon outside them.
bool UrlHostValid(std::string_view host, bool http) {
  size_t open = host.rfind('[');
  if (open == std::string_view::npos) {
    size_t colon = http ? host.find(':') : host.rfind(':');
    if (colon != std::string_view::npos && !PortValid(host.substr(colon))) return false;
    return HostBytesValid(host, false);
  }
  size_t close = host.rfind(']');
  if (open != 0 || close == std::string_view::npos || !PortValid(host.substr(close + 1)))
    return false;
  std::string_view name = host.substr(1, close - 1);
  size_t zone = name.find("%25");
  std::string_view address = name.substr(0, zone);
  if (zone != std::string_view::npos &&
      (name.size() == zone + 3 || !HostBytesValid(name.substr(zone), true)))
    return false;
  // An escape in the address stands for a byte past ASCII, which no address holds.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.find('%') != std::string_view::npos || address.size() >= sizeof text) return false;
  address.copy(text, address.size());
  in6_addr parsed{};
  return inet_pton(AF_INET6, text, &parsed) == 1;
}

// userinfo@host, as Go's parseAuthority reads it.
bool AuthorityValid(std::string_view authority, bool http) {
  size_t at = authority.rfind('@');
  if (!UrlHostValid(at == std::string_view::npos ? authority : authority.substr(at + 1), http))
    return false;
  if (at == std::string_view::npos) return true;
  std::string_view user = authority.substr(0, at);
  return EscapesValid(user) && std::all_of(user.begin(), user.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) ||
                  std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
         });
}

}  // namespace

Target ReadTarget(std::string_view target, std::string& rebuilt) {
  if (target == "*") return Target::kAsSent;
  // Go's getScheme: a letter, then letters, digits, `+`, `-` or `.`, up to a colon.
  std::string_view scheme, rest = target;
  if (target[0] == ':') return Target::kRefused;
  if (std::isalpha(static_cast<unsigned char>(target[0]))) {
    size_t i = 1;
    while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) ||
                                 target[i] == '+' || target[i] == '-' || target[i] == '.'))
      ++i;
    if (i < target.size() && target[i] == ':') {
      scheme = target.substr(0, i);
      rest = target.substr(i + 1);
    }
  }
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : rest.substr(q);
  if (scheme.empty()) {
    if (!path.starts_with('/') || !EscapesValid(path)) return Target::kRefused;
    if (target.find('#') == std::string_view::npos && query.find('?', 1) == std::string_view::npos)
      return Target::kAsSent;
    rebuilt.assign(target);
  } else {
    if (path.starts_with("//")) {
      std::string_view authority = path.substr(2);
      size_t slash = authority.find('/');
      path = slash == std::string_view::npos ? "" : authority.substr(slash);
      if (!AuthorityValid(authority.substr(0, slash),
                          SameLetters(scheme, "http") || SameLetters(scheme, "https")))
        return Target::kRefused;
    } else if (!path.starts_with('/')) {
      path = {};  // opaque: Go's handler gets no path
    }
    if (!EscapesValid(path)) return Target::kRefused;
    rebuilt.assign(path.empty() ? "/" : path).append(query);
  }
  // The library refuses a second `?`, which Go keeps in the query.
  size_t first_q = rebuilt.find('?');
  for (size_t at = 0; (at = rebuilt.find_first_of("#?", at)) != std::string::npos; ++at) {
    if (at == first_q) continue;
    rebuilt.replace(at, 1, rebuilt[at] == '#' ? "%23" : "%3F");
    at += 2;
  }
  return Target::kRebuilt;
}

}  // namespace trelvix::devserver
