#include "utils/conv.h"

#include "platform/yaml/emitter.h"

namespace trelvix::utils {
namespace {

std::string_view JSONTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

nlohmann::json RawMessageToIntf(std::string_view raw) {
  nlohmann::json v = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return nullptr;
  return v;
}

Result<std::string> JSONToYAML(std::string_view json_text) {
  nlohmann::json v = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Fail("yaml: invalid JSON document");
  if (!v.is_object() && !v.is_array()) {
    return Failf("json: cannot unmarshal {} into Go value of type []interface {{}}",
                 JSONTypeName(v));
  }
  return yaml::Emit(v);
}

Result<std::string> K8sYAMLMarshal(const nlohmann::json& value) { return JSONToYAML(value.dump()); }

}  // namespace trelvix::utils
