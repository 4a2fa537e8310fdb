#pragma once

// YAML documents read into JSON values. Plain scalars take their YAML 1.1 core meaning
// (null, booleans, integers, floats); quoted scalars stay strings.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

Result<std::vector<nlohmann::json>> YamlDocumentsToJson(std::string_view text);

// One YAML document of a JSON value, in block style with two-column indentation, as an
// answer to a client that asked for YAML: strings that would read back as something else
// are quoted, integers stay exact, and floats keep a point so YAML 1.1 readers see floats.
std::string JsonToYaml(const nlohmann::json& value);

}  // namespace trelvix::devserver
