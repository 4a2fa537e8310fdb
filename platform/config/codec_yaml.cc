#include <yaml-cpp/yaml.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>

#include "platform/base/nlohmann_json.h"
#include "platform/config/codecs.h"
#include "platform/config/keys.h"

namespace trelvix::config::internal {

using nlohmann::json;

namespace {

const std::regex& IntRe() {
  static const std::regex re("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
  return re;
}

const std::regex& FloatRe() {
  static const std::regex re("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  return re;
}

// An integer of the core schema as JSON holds it; nullopt when it fits in no 64 bits.
std::optional<json> Integer(std::string_view s) {
  if (s.starts_with("0x") || s.starts_with("0o")) {
    return WholeNumber(s.substr(2), s[1] == 'x' ? 16 : 8, false);
  }
  bool neg = s[0] == '-';
  if (s[0] == '-' || s[0] == '+') s.remove_prefix(1);
  return WholeNumber(s, 10, neg);
}

// The value of a plain scalar under the YAML 1.2 core schema; nullopt for an integer beyond
// 64 bits, which no number here holds exactly, or a number beyond the range of a double.
std::optional<json> Resolve(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (std::regex_match(s, IntRe())) return Integer(s);
  if (std::regex_match(s, FloatRe())) {
    if (auto d = DecimalNumber(s)) return *d;
    return std::nullopt;
  }
  static const std::regex inf("[-+]?\\.(inf|Inf|INF)");
  if (std::regex_match(s, inf)) {
    return s[0] == '-' ? -INFINITY : INFINITY;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  return s;
}

// `path` names the value in errors ("log.level", "list[2]").
Result<json> FromNode(const YAML::Node& node, std::string_view file, const std::string& path) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      // "!" marks a quoted scalar; an explicit !!str keeps the text too.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return node.Scalar();
      if (auto v = Resolve(node.Scalar())) return std::move(*v);
      return std::unexpected(NumberOutOfRange(
          file, node.Mark().line + 1, path, node.Scalar(),
          std::regex_match(node.Scalar(), IntRe()) ? NumberKind::kInteger : NumberKind::kFloat));
    }
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& e : node) {
        auto v = FromNode(e, file, fmt::format("{}[{}]", path, out.size()));
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) {
          return std::unexpected(
              ParseFailure(file, kv.first.Mark().line + 1, "mapping key is not a scalar"));
        }
        const std::string& key = kv.first.Scalar();
        auto v = FromNode(kv.second, file, path.empty() ? key : path + "." + key);
        if (!v) return v;
        out[key] = std::move(*v);
      }
      return out;
    }
  }
  return nullptr;
}

// Texts that a YAML 1.1 or 1.2 reader could take for another type are quoted.
bool NeedsQuotes(const std::string& s) {
  if (s.empty()) return true;
  // Control characters and the breaks beyond ASCII (NEL, LS, PS) would be taken as line
  // breaks or dropped in plain form; a byte order mark would be skipped.
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  for (std::string_view brk : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xEF\xBB\xBF"}) {
    if (s.find(brk) != std::string::npos) return true;
  }
  if (auto v = Resolve(s); !v || !v->is_string()) return true;
  char c = s[0];
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') return true;
  static const char* kWords[] = {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "~"};
  std::string lower = Lower(s);
  for (const char* w : kWords) {
    if (lower == w) return true;
  }
  return s.front() == ' ' || s.back() == ' ';
}

// Writes a key or text. The emitter puts DEL and the line and paragraph separators into
// double quotes as they are, where a reader rejects DEL and takes the separators for line
// breaks; such texts are written with every character beyond ASCII escaped.
void Text(YAML::Emitter& out, const std::string& s) {
  if (NeedsQuotes(s)) out << YAML::DoubleQuoted;
  if (s.find('\x7F') != std::string::npos || s.find("\xE2\x80\xA8") != std::string::npos ||
      s.find("\xE2\x80\xA9") != std::string::npos) {
    out << YAML::EscapeNonAscii;
  }
  out << s;
}

void Emit(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      out << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // A reader takes at most 1024 characters for a key before its ":" (escapes make a
        // written key up to ten times longer): long keys get the explicit "? " form.
        if (it.key().size() > 100) out << YAML::LongKey;
        out << YAML::Key;
        Text(out, it.key());
        out << YAML::Value;
        Emit(out, it.value());
      }
      out << YAML::EndMap;
      return;
    case json::value_t::array:
      out << YAML::BeginSeq;
      for (const auto& e : v) Emit(out, e);
      out << YAML::EndSeq;
      return;
    case json::value_t::string: {
      Text(out, v.get_ref<const std::string&>());
      return;
    }
    case json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      return;
    case json::value_t::number_integer:
      out << v.get<int64_t>();
      return;
    case json::value_t::number_unsigned:
      out << v.get<uint64_t>();
      return;
    case json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) {
        out << ".nan";
      } else if (std::isinf(d)) {
        out << (d > 0 ? ".inf" : "-.inf");
      } else {
        out << FloatText(d);
      }
      return;
    }
    default:
      out << YAML::Null;
      return;
  }
}

}  // namespace

Result<json> DecodeYaml(std::string_view text, std::string_view file) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    auto v = FromNode(root, file, "");
    if (!v) return v;
    if (v->is_null()) return json::object();
    if (!v->is_object()) {
      return std::unexpected(
          ParseFailure(file, root.Mark().line + 1, "top level is not a mapping"));
    }
    return v;
  } catch (const YAML::Exception& e) {
    return std::unexpected(ParseFailure(file, e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return std::unexpected(ParseFailure(file, 0, e.what()));
  }
}

Result<std::string> EncodeYaml(const json& settings) {
  // The emitter writes U+FFFE and U+FFFF, which YAML only carries escaped, as U+FFFD: a
  // changed value, so such a text is refused.
  auto bad = [](const std::string& s) {
    return s.find("\xEF\xBF\xBE") != std::string::npos ||
           s.find("\xEF\xBF\xBF") != std::string::npos;
  };
  auto bad_text = [&](const json& v) {
    return v.is_string() && bad(v.get_ref<const std::string&>());
  };
  if (auto spot = FindBad(settings, bad_text, bad)) {
    return Failf("key \"{}\" holds U+FFFE or U+FFFF, which the yaml writer cannot carry",
                 spot->path);
  }
  try {
    YAML::Emitter out;
    out.SetIndent(2);
    Emit(out, settings);
    if (!out.good()) return Failf("encoding yaml: {}", out.GetLastError());
    return std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return Failf("encoding yaml: {}", e.what());
  }
}

}  // namespace trelvix::config::internal
