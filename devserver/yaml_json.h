#pragma once

// YAML documents read into JSON values. Plain scalars take their YAML 1.1 core meaning
// (null, booleans, integers, floats); quoted scalars stay strings.

#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

Result<std::vector<nlohmann::json>> YamlDocumentsToJson(std::string_view text);

}  // namespace trelvix::devserver
