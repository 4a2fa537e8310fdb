#include "devserver/yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <regex>

namespace trelvix::devserver {
namespace {

// The plain-scalar forms of YAML 1.1 that are not strings.
nlohmann::json PlainScalar(const std::string& s) {
  static const std::regex kNull("~|null|Null|NULL|");
  static const std::regex kTrue("y|Y|yes|Yes|YES|true|True|TRUE|on|On|ON");
  static const std::regex kFalse("n|N|no|No|NO|false|False|FALSE|off|Off|OFF");
  static const std::regex kInt("[-+]?(0|[1-9][0-9_]*)");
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
        out[kv.first.Scalar()] = std::move(*v);
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace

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
    if (!v) return std::unexpected(v.error());
    if (!v->is_null()) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace trelvix::devserver
