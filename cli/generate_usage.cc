/*
 * Writes a command's names, texts and two of its annotations as one JSON object. WriteUsageJson
 * parses the primary annotation first, encodes the values through JsonString, and sends the
 * finished text to the stream in a single step, so a parse error leaves the stream untouched.
 */
#include <map>

#include "cli/generate.h"
#include "platform/base/utf8.h"
#include "platform/command/flag.h"

namespace trelvix::cli {
namespace {

// A JSON string with the HTML-sensitive characters escaped as well, so the output can be
// embedded in a page unchanged. Invalid UTF-8 becomes U+FFFD.
std::string JsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    const size_t at = i;
    const char32_t cp = utf8::Decode(s, i);
    // Both are legal in JSON strings, but older JavaScript treats them as line ends, which would
    // break an embedded literal.
    if (cp == 0x2028 || cp == 0x2029) {
      // Decode moves i past what it read. A valid character outside ASCII takes at least two
      // bytes, so a step of one marks an invalid byte.
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (i - at == 1) {  // a byte that begins no sequence
      out += utf8::kReplacement;
    } else {
      out.append(s.substr(at, i - at));
    }
  }
  return out + "\"";
}

}  // namespace

Status WriteUsageJson(const command::Command& root, std::ostream& out) {
  // A missing annotation reads as an empty text.
  auto find = [&](const char* key) {
    auto it = root.annotations.find(key);
    return it == root.annotations.end() ? std::string() : it->second;
  };
  auto primary = command::ParseBool(find("primary"));
  if (!primary) return std::unexpected(primary.error());
  // Members in ascending order of their names.
  const std::map<std::string, std::string> members = {
      {"long", JsonString(root.long_text)},     {"name", JsonString(root.Name())},
      {"primary", *primary ? "true" : "false"}, {"short", JsonString(root.short_text)},
      {"type", JsonString(find("type"))},       {"use", JsonString(root.use)},
  };
  std::string text = "{\n";
  size_t i = 0;
  for (const auto& [k, v] : members) {
    text += fmt::format("  \"{}\": {}{}\n", k, v, ++i < members.size() ? "," : "");
  }
  text += "}\n";
  out << text;
  // Flushing first brings a buffered write error to light before the stream is checked.
  out.flush();
  if (!out) return Fail("writing the usage output failed");
  return {};
}

}  // namespace trelvix::cli
