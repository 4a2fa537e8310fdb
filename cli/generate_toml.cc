/*
 * Writes the store's settings as a commented TOML document. WriteTomlTemplate prints the header
 * and passes the settings to TomlOut, which writes the plain entries of one map and then calls
 * itself for each nested map, with a longer key path and a deeper indent. That path serves both to
 * find an option's usage text and to name the table.
 */
#include "cli/generate_toml.h"

#include <algorithm>
#include <vector>

#include "platform/config/toml_text.h"

namespace trelvix::cli {
namespace {

using config::TomlKey;
using config::TomlString;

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
      // The indent counts twice, once in the width and once in the prefix, so the text gets 76 - 4
      // * depth characters: 68 at depth 2.
      p.Print(WrapAndPfx(f->usage, 78 - 2 * depth, indent + "# ") + "\n");
    }
    p.Print(fmt::format("{}{} = {}\n", indent, TomlKey(k), TomlValue(v)));
    p.Print("\n");
  }
  // These have to come last, because TOML assigns entries after a table header to that table.
  for (const std::string& k : next) {
    const std::string path = std::string(prefix) + k;
    // The joined path is a single key, so log and file yield [log-file] rather than a table inside
    // [log].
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
  // erase by key throws on a value that is not an object.
  if (settings.is_object()) settings.erase("config");
  TomlOut(src, p, settings, "", 0);
}

}  // namespace trelvix::cli
