#pragma once

// The node document: the merged instance, cluster and node levels of a Divoz object with the
// node's view of its cluster, as YAML under "orvel::v1::node", then the merged raw values.

#include <string>

#include "apis/orvel/v1/divoz.pb.h"
#include "platform/base/error.h"

namespace trelvix::controllers::orvel {

inline constexpr std::string_view kNodeDocumentKey = "orvel::v1::node";

Result<std::string> calcContents(const apis::orvel::v1::InstanceDivozStructured& instance,
                                 const apis::orvel::v1::ClusterDivozStructured& cluster,
                                 const apis::orvel::v1::NodeDivozStructured& node);

}  // namespace trelvix::controllers::orvel
