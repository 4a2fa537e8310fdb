#include "platform/json/writer.h"

#include <cstdint>

#include "platform/base/utf8.h"
#include "platform/json/reader.h"

namespace trelvix::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Escapes the body of a string (no quotes).
void AppendEscaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char* start = p;
    while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\' && *p != '<' &&
           *p != '>' && *p != '&') {
      ++p;
    }
    out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++p;
      continue;
    }
    std::size_t n = utf8::SequenceLength(p, end);
    if (n == 0) {
      out += "\\ufffd";
      ++p;
      continue;
    }
    // U+2028 and U+2029 break JavaScript parsers: escaped.
    if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  AppendEscaped(out, s);
  out += '"';
}

void AppendBase64(std::string& out, std::string_view b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  std::size_t n = b.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (n - i == 1) {
    std::uint32_t v = p[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
}

Result<std::string> DecodeBase64(std::string_view t) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(t.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < t.size() && t[i] != '='; ++i) {
    int v = val(t[i]);
    if (v < 0) return Failf("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  std::size_t pad = t.size() - i;
  for (std::size_t j = i; j < t.size(); ++j) {
    if (t[j] != '=') return Failf("illegal base64 data at input byte {}", j);
  }
  if (t.size() % 4 != 0 || pad > 2 || bits >= 6) {
    return Failf("illegal base64 data at input byte {}", i);
  }
  return out;
}

Status AppendCompact(std::string& out, std::string_view raw) {
  Reader r(raw);
  auto v = r.RawValue();
  if (!v) return std::unexpected(v.error());
  if (!r.AtEnd()) return std::unexpected(r.SyntaxError("after top-level value"));
  // The value is valid: drop white space outside strings, escape inside them.
  const char* p = v->data();
  const char* end = p + v->size();
  while (p < end) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++p;
      continue;
    }
    if (c != '"') {
      out += c;
      ++p;
      continue;
    }
    const char* s = p++;
    while (*p != '"') p += (*p == '\\') ? 2 : 1;
    ++p;
    // Keep the source escapes; only add the HTML and line-separator escapes.
    std::string_view body(s, static_cast<std::size_t>(p - s));
    for (std::size_t i = 0; i < body.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(body[i]);
      if (b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else if (b == 0xE2 && i + 2 < body.size() && static_cast<unsigned char>(body[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(body[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(body[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(body[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
      } else if (b == '\\') {
        out += body[i];
        out += body[++i];
      } else if (b >= 0x80) {
        // A whole sequence at a time: its continuation bytes are not characters of their own.
        std::size_t n = utf8::SequenceLength(body, i);
        if (n == 0) {
          out += "\\ufffd";
        } else {
          out.append(body.data() + i, n);
          i += n - 1;
        }
      } else {
        out += body[i];
      }
    }
  }
  return {};
}

}  // namespace trelvix::json
