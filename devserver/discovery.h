#pragma once

// The discovery documents: version, API versions, group list, group, resource lists.

#include <optional>
#include <string>
#include <vector>

#include "devserver/resource_type.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

nlohmann::json VersionInfo();
nlohmann::json ApiVersions(const std::string& server_address);
nlohmann::json ApiGroupList(const std::vector<ResourceType>& types);
std::optional<nlohmann::json> ApiGroup(const std::vector<ResourceType>& types,
                                       const std::string& group);
// nullopt when no type of the group serves the version.
std::optional<nlohmann::json> ApiResourceList(const std::vector<ResourceType>& types,
                                              const std::string& group, const std::string& version);

}  // namespace trelvix::devserver
