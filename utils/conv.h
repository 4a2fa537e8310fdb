#pragma once

// Conversions between raw JSON values, generic values and YAML text.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/yaml/value.h"

namespace trelvix::utils {

// The generic value a raw JSON text holds; text that is not valid JSON, and an empty value,
// give null. It never fails.
nlohmann::json RawMessageToIntf(std::string_view raw);

// YAML text of a JSON document that is an object or a list; anything else fails with the
// decoder's type error.
Result<std::string> JSONToYAML(std::string_view json_text);

// YAML text of a generic value that is a mapping or a list; anything else fails as above.
Result<std::string> GenericToYAML(const yaml::Value& value);

// YAML text of any value by way of its JSON form: its keys and omissions are those of its
// JSON form. `T` is a generated message or anything with MarshalJSON().
template <typename T>
Result<std::string> K8sYAMLMarshal(const T& value) {
  Result<std::string> json = value.MarshalJSON();
  if (!json) return std::unexpected(json.error());
  return JSONToYAML(*json);
}

// The same for a generic value.
Result<std::string> K8sYAMLMarshal(const nlohmann::json& value);

}  // namespace trelvix::utils
