#pragma once

// The node document: the merged instance, cluster and node levels of a Divoz object with the
// node's view of its cluster, as YAML under "orvel::v1::node", then the merged raw values.

#include <memory>
#include <optional>
#include <string>

#include "apis/orvel/v1/divoz.pb.h"
#include "platform/base/error.h"

namespace trelvix::controllers::orvel {

inline constexpr std::string_view kNodeDocumentKey = "orvel::v1::node";

Result<std::string> calcContents(const apis::orvel::v1::InstanceDivozStructured& instance,
                                 const apis::orvel::v1::ClusterDivozStructured& cluster,
                                 const apis::orvel::v1::NodeDivozStructured& node);

// The node documents of one cluster, for a pass that writes all of them: the `nodes` view,
// the same in every document of the cluster, is made and written once rather than once per
// node, where that part of a pass grew with the square of the cluster's size. Each document
// is byte for byte what calcContents gives, errors included. Holds references to the levels,
// which must stay unchanged while it is used.
struct ClusterViews;

class ClusterDocuments {
 public:
  ClusterDocuments(const apis::orvel::v1::InstanceDivozStructured& instance,
                   const apis::orvel::v1::ClusterDivozStructured& cluster);
  ~ClusterDocuments();

  // calcContents(instance, cluster, node) for a node of the cluster.
  Result<std::string> Contents(const apis::orvel::v1::NodeDivozStructured& node);

 private:
  const apis::orvel::v1::InstanceDivozStructured& instance_;
  const apis::orvel::v1::ClusterDivozStructured& cluster_;
  std::unique_ptr<ClusterViews> views_;  // made with the first document
  // The written `nodes` view, or nothing when it does not render; every document then
  // takes calcContents' own way, which gives its error.
  std::optional<std::string> nodes_lines_;
};

}  // namespace trelvix::controllers::orvel
