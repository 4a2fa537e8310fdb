#pragma once

// Minimal OpenAPI documents: enough for kubectl to learn that a resource takes merge and
// JSON patches and server-side field validation, and each kind's schema for explain.

#include <optional>
#include <string>
#include <vector>

#include "devserver/resource_type.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

// /openapi/v3: the path of every group-version document.
nlohmann::json OpenApiV3Index(const std::vector<ResourceType>& types);
// /openapi/v3/apis/<group>/<version> or /openapi/v3/api/v1; nullopt when not served.
std::optional<nlohmann::json> OpenApiV3Document(const std::vector<ResourceType>& types,
                                                const std::string& group,
                                                const std::string& version);
// /openapi/v2 in its JSON form (no definitions).
nlohmann::json OpenApiV2Document();

}  // namespace trelvix::devserver
