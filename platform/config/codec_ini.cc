#include <map>
#include <string>

#include "platform/base/nlohmann_json.h"
#include "platform/config/codecs.h"
#include "platform/config/convert.h"
#include "platform/config/keys.h"

// Sections "[name]" hold "key = value" (or "key: value") lines; keys before the first
// section are top-level. ";" and "#" start comment lines. A value keeps inner text as written
// (no inline comments); one pair of matching surrounding quotes is removed.

namespace trelvix::config::internal {

using nlohmann::json;

namespace {

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) e--;
  return s.substr(b, e - b);
}

bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return false;
  return v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t' ||
         ((v.front() == '"' || v.front() == '\'') && v.size() >= 2 && v.back() == v.front());
}

bool ValidKey(std::string_view k) {
  return !k.empty() && k.find_first_of("=:\n\r") == std::string_view::npos && Trim(k) == k &&
         k.front() != '[' && k.front() != ';' && k.front() != '#';
}

}  // namespace

Result<json> DecodeIni(std::string_view text, std::string_view file) {
  json out = json::object();
  json* section = &out;
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view raw = text.substr(pos, eol == std::string_view::npos ? text.npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    line_no++;
    std::string_view line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']')
        return std::unexpected(ParseFailure(file, line_no, "unclosed section header"));
      std::string name(Trim(line.substr(1, line.size() - 2)));
      if (name.empty()) return std::unexpected(ParseFailure(file, line_no, "empty section name"));
      name = Lower(name);
      json& s = out[name];
      if (!s.is_object()) s = json::object();
      section = &s;
      continue;
    }
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return std::unexpected(
          ParseFailure(file, line_no, fmt::format("expected key = value, got \"{}\"", line)));
    }
    std::string_view key = Trim(line.substr(0, sep));
    if (key.empty()) return std::unexpected(ParseFailure(file, line_no, "empty key"));
    std::string_view value = Trim(line.substr(sep + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    (*section)[std::string(key)] = std::string(value);
  }
  return out;
}

Result<std::string> EncodeIni(const json& settings, std::string_view delim) {
  // The reader's shape: plain entries before the first section, one section per object at
  // the top; what lies deeper is flattened into the section's entry names. A file read and
  // written again thus reads the same.
  auto entry = [](const std::string& path, const std::string& name,
                  const json& v) -> Result<std::string> {
    if (!ValidKey(name)) return Failf("key \"{}\" cannot be written as an ini entry", path);
    // The reader lower-cases keys, so such a key would come back as another one.
    if (Lower(name) != name) {
      return Failf("key \"{}\" has upper-case letters, which ini reads back in lower case", path);
    }
    std::string text;
    if (v.is_array()) {
      for (size_t i = 0; i < v.size(); i++) text += (i ? "," : "") + ToString(v[i]);
    } else {
      text = ToString(v);
    }
    if (text.find_first_of("\n\r") != std::string::npos) {
      return Failf("value of \"{}\" holds a line break, which ini cannot carry", path);
    }
    if (NeedsQuotes(text)) text = "\"" + text + "\"";
    return name + " = " + text + "\n";
  };
  std::string top;
  std::string sections;
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    const std::string& key = it.key();
    if (!it->is_object()) {
      auto line = entry(key, key, *it);
      if (!line) return line;
      top += *line;
      continue;
    }
    if (key.empty() || Trim(key) != key || key.find_first_of("\n\r") != std::string::npos) {
      return Failf("key \"{}\" cannot be written as an ini section", key);
    }
    if (Lower(key) != key) {
      return Failf("key \"{}\" has upper-case letters, which ini reads back in lower case", key);
    }
    sections += "\n[" + key + "]\n";
    std::map<std::string, json> flat;
    Flatten(*it, delim, flat);
    for (const auto& [name, v] : flat) {
      auto line = entry(key + std::string(delim) + name, name, v);
      if (!line) return line;
      sections += *line;
    }
  }
  // No blank line at the very start.
  if (top.empty() && !sections.empty()) sections.erase(0, 1);
  return top + sections;
}

}  // namespace trelvix::config::internal
