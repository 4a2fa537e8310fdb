#pragma once

// Allowed values of the string enumerations of the shared records, in list order.

#include <array>
#include <string_view>

namespace trelvix::apis::service::v1 {

// Flag.From: where a flag's value comes from.
inline constexpr std::array<std::string_view, 4> kFlagFromValues = {"value", "setting", "env",
                                                                    "event"};
// AssignedFlag.To and NodeFlag.To: where a flag is put on the node.
inline constexpr std::array<std::string_view, 2> kFlagToValues = {"label", "annotation"};
// TopologyQuery.Format.
inline constexpr std::array<std::string_view, 5> kTopologyFormatValues = {"array", "bool", "dict",
                                                                          "entry", "fqdn"};
// The network mode of an endpoint.
inline constexpr std::array<std::string_view, 2> kNetworkModeValues = {"loadbalanced", "direct"};
// TopologyQuery.Scope: the scope that asks the query's flags to name a setting.
inline constexpr std::string_view kTopologyScopeGlobal = "global";

}  // namespace trelvix::apis::service::v1
