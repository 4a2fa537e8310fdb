/*
 * Every route to YAML here ends in GenericToYAML, which emits only a mapping or a list. JSONToYAML
 * parses text into a yaml::Value first, and K8sYAMLMarshal converts a nlohmann value to one.
 * RawMessageToIntf stands apart: it yields a nlohmann value and reports no error.
 */
#include "utils/conv.h"

#include "platform/base/nlohmann_json.h"
#include "platform/yaml/emitter.h"

namespace trelvix::utils {
namespace {

std::string_view KindName(yaml::Value::Kind kind) {
  using Kind = yaml::Value::Kind;
  switch (kind) {
    case Kind::kMap:
    case Kind::kBlock:  // written lines of a mapping or list
      return "object";
    case Kind::kList:
      return "array";
    case Kind::kString:
      return "string";
    case Kind::kBool:
      return "bool";
    case Kind::kNull:
      return "null";
    case Kind::kNumber:
      break;
  }
  return "number";
}

}  // namespace

nlohmann::json RawMessageToIntf(std::string_view raw) {
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, bad text comes back as a discarded value, so the caller cannot tell it
  // from a literal null.
  if (v.is_discarded()) return nullptr;
  return v;
}

Result<std::string> JSONToYAML(std::string_view json_text) {
  Result<yaml::Value> v = yaml::ParseJSON(json_text);
  if (!v) return std::unexpected(Error::Context("yaml: invalid JSON document", v.error()));
  return GenericToYAML(*v);
}

Result<std::string> GenericToYAML(const yaml::Value& value) {
  using Kind = yaml::Value::Kind;
  // The text 42 parses but stops here, with KindName supplying "number"; the doubled braces print
  // as "interface {}".
  if (value.kind != Kind::kMap && value.kind != Kind::kList) {
    return Failf("json: cannot unmarshal {} into Go value of type []interface {{}}",
                 KindName(value.kind));
  }
  return yaml::Emit(value);
}

Result<std::string> K8sYAMLMarshal(const nlohmann::json& value) {
  return GenericToYAML(yaml::FromNlohmann(value));
}

}  // namespace trelvix::utils
