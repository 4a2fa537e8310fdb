#include "cli/generate_toml.h"

#include <algorithm>
#include <vector>

namespace trelvix::cli {
namespace {

bool IsBareKey(std::string_view k) {
  return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Keys that are not bare would be read as dotted paths or not at all: quote them.
std::string TomlKey(std::string_view k) { return IsBareKey(k) ? std::string(k) : TomlString(k); }

std::string TomlValue(const nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned() || v.is_boolean()) return GoText(v);
  if (v.is_array() &&
      std::all_of(v.begin(), v.end(), [](const auto& e) { return e.is_string(); })) {
    if (v.empty()) return "[]";
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++)
      out += (i ? "," : "") + TomlString(v[i].get<std::string>());
    return out + "]";
  }
  return TomlString(GoText(v));
}

}  // namespace

bool IsMap(const nlohmann::json& v) { return v.is_object(); }

std::string TomlString(std::string_view text) {
  std::string out = "\"";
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
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void TomlOut(const GenSource& src, Printer& p, const nlohmann::json& map, std::string_view prefix,
             int depth) {
  const std::string indent(static_cast<size_t>(2 * depth), ' ');
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> next;  // nested maps, written after the plain entries
  for (const std::string& k : keys) {
    const nlohmann::json& v = map.at(k);
    if (IsMap(v)) {
      next.push_back(k);
      continue;
    }
    const std::string path = std::string(prefix) + k;
    if (const command::Flag* f = RootOption(src.root, path)) {
      p.Print(WrapAndPfx(f->usage, 78 - 2 * depth, indent + "# ") + "\n");
    }
    p.Print(fmt::format("{}{} = {}\n", indent, TomlKey(k), TomlValue(v)));
    p.Print("\n");
  }
  for (const std::string& k : next) {
    const std::string path = std::string(prefix) + k;
    p.Print(fmt::format("{}[{}]\n", indent, TomlKey(path)));
    p.Print("\n");
    TomlOut(src, p, map.at(k), path + src.delimiter, depth + 1);
  }
}

void WriteTomlTemplate(const GenSource& src, std::ostream& out) {
  Printer p(out);
  p.Print(Comment(src.root.Name() + " configuration file") + "\n");
  p.Print("\n");
  p.Print(Comment(src.root.long_text) + "\n");
  p.Print("\n");
  nlohmann::json settings = src.store.AllSettings();
  if (settings.is_object()) settings.erase("config");
  TomlOut(src, p, settings, "", 0);
}

}  // namespace trelvix::cli
