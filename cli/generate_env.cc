#include <algorithm>

#include "cli/generate.h"
#include "cli/generate_text.h"

namespace trelvix::cli {
namespace {

// A list of texts reads "a, b"; everything else in its default text form.
std::string EnvValue(const std::optional<nlohmann::json>& v) {
  if (!v || v->is_null()) return "";
  if (v->is_array() &&
      std::all_of(v->begin(), v->end(), [](const auto& e) { return e.is_string(); })) {
    std::string out;
    for (size_t i = 0; i < v->size(); i++) out += (i ? ", " : "") + (*v)[i].get<std::string>();
    return out;
  }
  return GoText(*v);
}

// A bare value is written as it is; one that a dotenv reader would take for something else
// (a line break would start a new variable, blanks at the ends are trimmed, a leading quote
// or " #" changes the meaning) is double-quoted with escapes.
std::string EnvQuote(const std::string& v) {
  bool bare = v.find_first_of("\n\r") == std::string::npos && v.find(" #") == std::string::npos &&
              v.find("\t#") == std::string::npos;
  if (!v.empty()) {
    bare = bare && v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t' &&
           v.front() != '"' && v.front() != '\'';
  }
  if (bare) return v;
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

void WriteEnvTemplate(const GenSource& src, bool only_config, std::ostream& out) {
  Printer p(out);
  p.Print(Comment(src.root.Name() + " configuration file") + "\n");
  p.Print("\n");
  p.Print(Comment(src.root.long_text) + "\n");
  p.Print("\n");

  std::vector<std::string> keys =
      only_config ? std::vector<std::string>{"config"} : src.store.AllKeys();
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); i++) {
    if (i > 0) p.Print("\n");
    const std::string& key = keys[i];
    if (const command::Flag* f = RootOption(src.root, key)) p.Print(Comment(f->usage) + "\n");
    p.Print(fmt::format("{}={}\n", src.store.EnvName(key), EnvQuote(EnvValue(src.store.Get(key)))));
  }
}

}  // namespace trelvix::cli
