/*
 * Converts between YAML text and JSON values, in both directions. On reading, yaml-cpp parses the
 * whole stream, then a recursive walk turns each node into JSON and decides the type of unquoted
 * scalars by pattern. On writing, non-empty containers recurse line by line, while scalars and
 * empty containers are written on the line already begun. Read errors travel back as failed
 * results, and the first one ends the conversion.
 */
#include "devserver/yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <regex>

#include "devserver/object_meta.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/utf8.h"

namespace trelvix::devserver {
namespace {

// The plain-scalar forms of YAML 1.1 that are not strings.
nlohmann::json PlainScalar(const std::string& s) {
  // The empty last alternative makes an empty plain scalar null.
  static const std::regex kNull("~|null|Null|NULL|");
  static const std::regex kTrue("y|Y|yes|Yes|YES|true|True|TRUE|on|On|ON");
  static const std::regex kFalse("n|N|no|No|NO|false|False|FALSE|off|Off|OFF");
  // Leading zeros don't match, so "007" stays a string, while "1_000" becomes 1000.
  static const std::regex kInt("[-+]?(0|[1-9][0-9_]*)");
  // The point is required and an exponent needs its sign: "1.5e+3" is 1500, but "1e3" stays a
  // string.
  static const std::regex kFloat(R"([-+]?([0-9][0-9_]*)?\.[0-9_]*([eE][-+][0-9]+)?)");
  if (std::regex_match(s, kNull)) return nullptr;
  if (std::regex_match(s, kTrue)) return true;
  if (std::regex_match(s, kFalse)) return false;
  if (std::regex_match(s, kInt)) {
    std::string digits;
    for (char c : s) {
      if (c != '_') digits += c;
    }
    try {
      return std::stoll(digits);
    } catch (const std::exception&) {
      return s;  // too large for int64: keep the text
    }
  }
  // A lone point matches the pattern, since digits are optional on both sides of it, yet holds no
  // number.
  if (s != "." && std::regex_match(s, kFloat)) {
    std::string digits;
    for (char c : s) {
      if (c != '_') digits += c;
    }
    return std::stod(digits);
  }
  return s;
}

Result<nlohmann::json> Convert(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar:
      // yaml-cpp tags plain scalars "?" and quoted ones "!".
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return node.Scalar();
      return PlainScalar(node.Scalar());
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : node) {
        auto v = Convert(item);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& kv : node) {
        if (!kv.first.IsScalar()) return Fail("yaml: mapping keys must be scalars");
        auto v = Convert(kv.second);
        if (!v) return v;
        // Keys keep their text and skip PlainScalar, so a key written yes is "yes", not true. A
        // repeated key keeps its later value.
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return nullptr;
}

void AppendString(std::string& out, const std::string& s, bool as_key) {
  if (yaml::IsAscii(s) && yaml::ChooseStyle(s, as_key) == yaml::ScalarStyle::kPlain) {
    out += s;
  } else {
    yaml::AppendDoubleQuoted(out, s);
  }
}

void AppendScalar(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return AppendString(out, v.get_ref<const std::string&>(), false);
    case nlohmann::json::value_t::number_float: {
      std::string text = DumpJson(v);
      // "1e+300" is a string to a YAML 1.1 reader; "1.0e+300" a float to every reader.
      if (text.find('.') == std::string::npos) {
        size_t e = text.find_first_of("eE");
        text.insert(e == std::string::npos ? text.size() : e, ".0");
      }
      out += text;
      return;
    }
    // Callers send non-empty containers to AppendBlock, so only empty ones get here.
    case nlohmann::json::value_t::object:
      out += "{}";
      return;
    case nlohmann::json::value_t::array:
      out += "[]";
      return;
    default:
      out += DumpJson(v);  // null, booleans and integers read the same in both
  }
}

// Empty containers must not count as blocks: AppendBlock would write nothing for them, and a bare
// "key:" reads back as null.
bool IsBlock(const nlohmann::json& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// The lines of a non-empty mapping or list at `indent` columns; the first line's
// indentation is the caller's when `inline_first` (after "- ").
void AppendBlock(std::string& out, const nlohmann::json& v, size_t indent, bool inline_first) {
  bool first = true;
  auto start_line = [&] {
    if (!(first && inline_first)) out.append(indent, ' ');
    first = false;
  };
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      start_line();
      AppendString(out, key, true);
      out += ':';
      if (!IsBlock(value)) {
        out += ' ';
        AppendScalar(out, value);
        out += '\n';
      } else {
        out += '\n';
        // A list stands at its key's own column, a mapping two further in.
        AppendBlock(out, value, value.is_array() ? indent : indent + 2, false);
      }
    }
    return;
  }
  for (const auto& item : v) {
    start_line();
    out += "- ";
    if (IsBlock(item)) {
      // The item's first line continues after "- " and the rest align two columns in:
      // [{"b":1,"c":2}] gives "- b: 1", then "  c: 2".
      AppendBlock(out, item, indent + 2, true);
    } else {
      AppendScalar(out, item);
      out += '\n';
    }
  }
}

}  // namespace

std::string JsonToYaml(const nlohmann::json& value) {
  std::string out;
  if (IsBlock(value)) {
    AppendBlock(out, value, 0, false);
  } else {
    AppendScalar(out, value);
    out += '\n';
  }
  return out;
}

Result<std::vector<nlohmann::json>> YamlDocumentsToJson(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return Failf("yaml: {}", e.what());
  }
  std::vector<nlohmann::json> out;
  for (const auto& doc : docs) {
    auto v = Convert(doc);
    // One bad document fails the whole call, and those already converted are dropped.
    if (!v) return std::unexpected(v.error());
    // Empty documents, as between two "---" lines, are left out, so positions in the result may
    // differ from those in the stream.
    if (!v->is_null()) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace trelvix::devserver
