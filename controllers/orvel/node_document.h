#pragma once

// The node document: the merged instance, cluster and node levels of a Divoz object with the
// node's view of its cluster, as YAML under "orvel::v1::node", then the merged raw values.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apis/orvel/v1/divoz.pb.h"
#include "platform/base/error.h"
#include "platform/yaml/value.h"

namespace trelvix::controllers::orvel {

inline constexpr std::string_view kNodeDocumentKey = "orvel::v1::node";

Result<std::string> calcContents(const apis::orvel::v1::InstanceDivozStructured& instance,
                                 const apis::orvel::v1::ClusterDivozStructured& cluster,
                                 const apis::orvel::v1::NodeDivozStructured& node);

// The same document made by writing the merged record as JSON and reading it back: the
// reference the direct way is checked against, and the way that gives a failing document
// its error.
Result<std::string> calcContentsByJSON(const apis::orvel::v1::InstanceDivozStructured& instance,
                                       const apis::orvel::v1::ClusterDivozStructured& cluster,
                                       const apis::orvel::v1::NodeDivozStructured& node);

// The node documents of one cluster, for a pass that writes all of them: what every
// document of the cluster shows alike (the `nodes` view, each endpoint's view) is made and
// written once rather than once per node, where it grew with the square of the cluster's
// size. Each document is byte for byte what calcContents gives, errors included. Holds
// references to the levels, which must stay unchanged while it is used. The documents are
// written into one buffer that the pass reuses.
struct ClusterViews;

class ClusterDocuments {
 public:
  ClusterDocuments(const apis::orvel::v1::InstanceDivozStructured& instance,
                   const apis::orvel::v1::ClusterDivozStructured& cluster);
  ~ClusterDocuments();

  // calcContents(instance, cluster, node) for a node of the cluster; the text stands until
  // the next call.
  Result<std::string_view> Contents(const apis::orvel::v1::NodeDivozStructured& node);

 private:
  const apis::orvel::v1::InstanceDivozStructured& instance_;
  const apis::orvel::v1::ClusterDivozStructured& cluster_;
  std::unique_ptr<ClusterViews> views_;  // made with the first document
  // The `nodes` view as the documents show it, or nothing when it does not render; every
  // document then takes the JSON way, which gives its error.
  std::optional<yaml::Value> nodes_shown_;
  std::string doc_;  // the last document, its room kept for the next
};

}  // namespace trelvix::controllers::orvel
