/*
 * Decoding cuts the text into natural lines, joins those that end in a continuation backslash, and
 * splits each result at its first unescaped separator into a key and a value. Values stay strings
 * and keys stay flat, so types and nesting are not rebuilt here. Encoding flattens the settings
 * with the given delimiter and writes one escaped line per entry, in the key order of the map.
 */
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/base/nlohmann_json.h"
#include "platform/base/utf8.h"
#include "platform/config/codecs.h"
#include "platform/config/convert.h"
#include "platform/config/keys.h"

namespace trelvix::config::internal {

using nlohmann::json;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Reads one escape after a backslash at s[i]; i ends on the last byte consumed.
bool Unescape(std::string_view s, size_t& i, std::string& out) {
  // The caller must make sure that i is inside s.
  char c = s[i];
  switch (c) {
    case 't':
      out += '\t';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'u': {
      // i is on the "u", so the last digit is at i + 4. Each digit shifts the value by four bits:
      // 0041 ends as 0x41, the letter A.
      if (i + 4 >= s.size()) return false;
      uint32_t cp = 0;
      for (size_t k = 1; k <= 4; k++) {
        char h = s[i + k];
        cp <<= 4;
        if (h >= '0' && h <= '9')
          cp |= static_cast<uint32_t>(h - '0');
        else if (h >= 'a' && h <= 'f')
          cp |= static_cast<uint32_t>(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F')
          cp |= static_cast<uint32_t>(h - 'A' + 10);
        else
          return false;
      }
      i += 4;
      utf8::Append(out, cp);
      return true;
    }
    default:
      // An unknown escape just loses its backslash, which is also how an escaped separator, blank
      // or backslash is decoded.
      out += c;
      return true;
  }
}

std::string EscapeText(std::string_view s, bool is_key) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      case '=':
      case ':':
      case '#':
      case '!':
        if (is_key || i == 0) out += '\\';
        out += c;
        break;
      case ' ':
        if (is_key || i == 0) out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Returns views into text, which must outlive them. Empty lines are kept so that an index plus one
// is the line number, and "\r\n" counts as one break.
std::vector<std::string_view> NaturalLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (text[eol] == '\r' && pos < text.size() && text[pos] == '\n') pos++;
  }
  return lines;
}

// Backslashes pair up as escapes, so only an odd run at the end continues the line: one does, two
// are a literal backslash.
bool ContinuesOnNextLine(std::string_view l) {
  size_t slashes = 0;
  while (slashes < l.size() && l[l.size() - 1 - slashes] == '\\') slashes++;
  return slashes % 2 == 1;
}

std::string_view TrimLeft(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) i++;
  return s.substr(i);
}

}  // namespace

Result<json> DecodeProperties(std::string_view text, std::string_view file) {
  json out = json::object();
  std::vector<std::string_view> lines = NaturalLines(text);
  for (size_t n = 0; n < lines.size(); n++) {
    // Taken before n moves over continuation lines, so an error names the line where the entry
    // starts.
    int line_no = static_cast<int>(n) + 1;
    std::string_view first = TrimLeft(lines[n]);
    if (first.empty() || first[0] == '#' || first[0] == '!') continue;
    std::string logical;
    std::string_view part = first;
    // Each continuation loses its backslash and the next line's indent: "a = 1,\" followed by "
    // 2" gives "a = 1,2". Comment marks are not looked for here, so a continuation line may start
    // with "#".
    while (ContinuesOnNextLine(part) && n + 1 < lines.size()) {
      logical.append(part.substr(0, part.size() - 1));
      part = TrimLeft(lines[++n]);
    }
    logical.append(part);

    std::string_view l = logical;
    size_t i = 0;
    std::string key;
    for (; i < l.size(); i++) {
      char c = l[i];
      if (c == '\\') {
        // A lone backslash at the end of the last line has nothing to escape and is dropped.
        if (++i >= l.size()) break;
        if (!Unescape(l, i, key)) {
          return std::unexpected(ParseFailure(file, line_no, "malformed \\uxxxx escape in key"));
        }
        continue;
      }
      if (c == '=' || c == ':' || IsBlank(c)) break;
      key += c;
    }
    while (i < l.size() && IsBlank(l[i])) i++;
    // One separator at most is skipped: "a = = b" has the value "= b", "a b" has "b", and a bare
    // "a" has an empty one.
    if (i < l.size() && (l[i] == '=' || l[i] == ':')) i++;
    while (i < l.size() && IsBlank(l[i])) i++;
    std::string value;
    for (; i < l.size(); i++) {
      if (l[i] == '\\') {
        if (++i >= l.size()) break;
        if (!Unescape(l, i, value)) {
          return std::unexpected(ParseFailure(file, line_no, "malformed \\uxxxx escape in value"));
        }
        continue;
      }
      value += l[i];
    }
    // A later line with the same key replaces the earlier value.
    out[key] = value;
  }
  return out;
}

Result<std::string> EncodeProperties(const json& settings, std::string_view delim) {
  std::map<std::string, json> flat;
  Flatten(settings, delim, flat);
  std::string out;
  for (const auto& [k, v] : flat) {
    std::string text;
    if (v.is_array()) {
      // A list becomes its elements' texts joined by commas, which DecodeProperties returns as one
      // string.
      for (size_t i = 0; i < v.size(); i++) text += (i ? "," : "") + ToString(v[i]);
    } else {
      text = ToString(v);
    }
    out += EscapeText(k, true) + " = " + EscapeText(text, false) + "\n";
  }
  return out;
}

}  // namespace trelvix::config::internal
