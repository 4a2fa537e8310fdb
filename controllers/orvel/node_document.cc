#include "controllers/orvel/node_document.h"

#include <algorithm>
#include <map>

#include "controllers/orvel/views.pb.h"
#include "platform/base/nlohmann_json.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/value.h"
#include "utils/conv.h"
#include "utils/merge/rules.h"

namespace trelvix::controllers::orvel {
namespace {

namespace ov1 = apis::orvel::v1;
namespace sv1 = apis::service::v1;

// The merged record's keys stand at this column, below the document's one key.
constexpr int kMergedRecordIndent = 4;
// The key of the merged record's `nodes` view.
constexpr std::string_view kNodesKey = "nodes";

const ov1::DivozMeta& MetaOf(const ov1::DivozRuntimeMetaWithRaw& m) {
  return m.DivozRuntimeMeta.DivozMeta;
}

NodeView ViewOf(const ov1::NodeDivozStructured& n) {
  return NodeView{.DivozMeta = MetaOf(n.DivozRuntimeMetaWithRaw),
                  .EndpointAddress = n.NodeStatus.EndpointAddress,
                  .Ready = n.NodeStatus.Ready};
}

}  // namespace

// What every document of a cluster shows alike (step 6): the view of each node by its FQDN,
// and the side table of backends by the node's actual name.
struct ClusterViews {
  proto::Map<NodeView> nodes;
  std::map<std::string, BackendView, std::less<>> backends;
};

namespace {

ClusterViews ViewsOf(const ov1::ClusterDivozStructured& cluster) {
  ClusterViews v;
  v.nodes.Ensure();
  for (const auto& n : cluster.Nodes) {
    if (!n.has_value()) continue;
    v.nodes.insert_or_assign(n->NodeStatus.EndpointAddress.FQDN, ViewOf(*n));
    const std::string& actual = MetaOf(n->DivozRuntimeMetaWithRaw).Actual;
    v.backends.insert_or_assign(actual,
                                BackendView{.Node = actual,
                                            .EndpointAddress = n->NodeStatus.EndpointAddress,
                                            .Ready = n->NodeStatus.Ready});
  }
  return v;
}

// The merged record of steps 1 to 7 but for its `nodes`, which the caller adds, or leaves
// out of the JSON form when it writes them itself.
Result<MergedNodeInstance> Merged(const ov1::InstanceDivozStructured& instance,
                                  const ov1::ClusterDivozStructured& cluster,
                                  const ov1::NodeDivozStructured& node, const ClusterViews& views) {
  const utils::merge::Options& opts = utils::merge::GlobalOptions();
  MergedNodeInstance m;
  ov1::DivozMeta& meta = m.Node.DivozMeta;
  meta.Labels.Ensure();
  meta.Annotations.Ensure();
  meta.Flags.Ensure();
  meta.Settings.Ensure();
  for (const ov1::DivozRuntimeMetaWithRaw* level :
       {&instance.DivozRuntimeMetaWithRaw, &cluster.DivozRuntimeMetaWithRaw,
        &node.DivozRuntimeMetaWithRaw}) {
    if (auto r = utils::merge::Merge(&meta, MetaOf(*level), &opts); !r)
      return std::unexpected(r.error());
  }
  sv1::Limits& limits = m.Limits.Ensure();
  for (const ov1::DivozRuntimeMetaWithRaw* level :
       {&instance.DivozRuntimeMetaWithRaw, &cluster.DivozRuntimeMetaWithRaw,
        &node.DivozRuntimeMetaWithRaw}) {
    if (auto r = utils::merge::Merge(&limits, level->DivozRuntimeMeta.Limits.get(), &opts); !r) {
      return std::unexpected(r.error());
    }
  }

  const sv1::NodeStatus& status = node.NodeStatus;
  m.Node.EndpointAddress = status.EndpointAddress;
  m.Node.Ready = status.Ready;
  m.Minion = status.Minion;
  auto& ports = m.Ports.Ensure();
  for (const auto& p : status.Ports) {
    if (p.has_value()) ports.insert_or_assign(p->Name, *p);
  }

  const ov1::DivozMeta& imeta = MetaOf(instance.DivozRuntimeMetaWithRaw);
  m.Instance.Ensure() = InstanceView{.Actual = imeta.Actual, .UID = imeta.UID};
  const ov1::DivozMeta& cmeta = MetaOf(cluster.DivozRuntimeMetaWithRaw);
  m.Cluster.Ensure() = ClusterView{.Name = cluster.Name, .Actual = cmeta.Actual, .UID = cmeta.UID};

  const auto& backends = views.backends;

  const std::string& self = MetaOf(node.DivozRuntimeMetaWithRaw).Actual;
  auto& endpoints = m.Endpoints.Ensure();
  for (const auto& e : cluster.Endpoints) {
    if (!e.has_value()) continue;
    const sv1::EndpointStatus& es = e->EndpointStatus;
    bool selected = false;
    for (const auto& b : es.Backends) selected = selected || (b.has_value() && b->Node == self);
    if (!selected) continue;
    EndpointView view{.DivozMeta = e->DivozMeta};
    auto& addresses = view.Addresses.Ensure();
    for (const auto& a : es.Addresses) {
      if (a.has_value()) addresses.insert_or_assign(a->FQDN, *a);
    }
    auto& eports = view.Ports.Ensure();
    for (const auto& p : es.Ports) {
      if (p.has_value()) eports.insert_or_assign(p->Name, *p);
    }
    auto& ebackends = view.Backends.Ensure();
    for (const auto& b : es.Backends) {
      if (!b.has_value()) continue;
      // A backend naming no node of the cluster has nothing to show.
      auto it = backends.find(b->Node);
      if (it == backends.end()) continue;
      ebackends.insert_or_assign(it->second.EndpointAddress.FQDN, it->second);
    }
    endpoints.insert_or_assign(e->Name, std::move(view));
  }
  return m;
}

// The merged raw values of the three levels (step 9), as the generic values of step 10.
Result<std::vector<yaml::Member>> RawValues(const ov1::InstanceDivozStructured& instance,
                                            const ov1::ClusterDivozStructured& cluster,
                                            const ov1::NodeDivozStructured& node) {
  proto::Map<proto::RawJSON> raw;
  raw.Ensure();
  const utils::merge::Options& opts = utils::merge::GlobalOptions();
  for (const ov1::DivozRuntimeMetaWithRaw* level :
       {&instance.DivozRuntimeMetaWithRaw, &cluster.DivozRuntimeMetaWithRaw,
        &node.DivozRuntimeMetaWithRaw}) {
    if (auto r = utils::merge::Merge(&raw, &level->Raw, &opts); !r)
      return std::unexpected(r.error());
  }
  std::vector<yaml::Member> values;
  values.reserve(raw.size());
  for (const auto& [key, value] : raw) {
    values.push_back(yaml::Member{key, yaml::FromNlohmann(utils::RawMessageToIntf(value.view()))});
  }
  return values;
}

// Steps 8 to 12 for the generic value of the merged record; `size_hint` is about the size of
// the document.
Result<std::string> Document(yaml::Value record, size_t size_hint,
                             const ov1::InstanceDivozStructured& instance,
                             const ov1::ClusterDivozStructured& cluster,
                             const ov1::NodeDivozStructured& node) {
  Result<std::vector<yaml::Member>> raw = RawValues(instance, cluster, node);
  if (!raw) return std::unexpected(raw.error());
  // Both parts are mappings, so writing them cannot fail. One buffer saves regrowing a large
  // string.
  std::string doc;
  doc.reserve(size_hint);
  std::vector<yaml::Member> top;
  top.push_back(yaml::Member{std::string(kNodeDocumentKey), std::move(record)});
  yaml::EmitTo(doc, yaml::Value::Map(std::move(top)));
  doc.push_back('\n');
  if (!raw->empty()) yaml::EmitTo(doc, yaml::Value::Map(std::move(*raw)));
  return doc;
}

// The YAML text of these records runs to about 1.6 times their compact JSON, the
// indentation being the difference.
size_t SizeHint(size_t json_size) { return 2 * json_size + 64; }

// The generic value of a record, read straight from its JSON form.
template <class M>
Result<yaml::Value> GenericOf(const M& record, size_t* json_size = nullptr) {
  Result<std::string> json = record.MarshalJSON();
  if (!json) return std::unexpected(json.error());
  if (json_size != nullptr) *json_size = json->size();
  Result<yaml::Value> value = yaml::ParseJSON(*json);
  if (!value) return std::unexpected(Error::Context("yaml: invalid JSON document", value.error()));
  return value;
}

}  // namespace

Result<std::string> calcContents(const ov1::InstanceDivozStructured& instance,
                                 const ov1::ClusterDivozStructured& cluster,
                                 const ov1::NodeDivozStructured& node) {
  ClusterViews views = ViewsOf(cluster);
  Result<MergedNodeInstance> merged = Merged(instance, cluster, node, views);
  if (!merged) return std::unexpected(merged.error());
  merged->Nodes = std::move(views.nodes);
  size_t json_size = 0;
  Result<yaml::Value> record = GenericOf(*merged, &json_size);
  if (!record) return std::unexpected(record.error());
  return Document(std::move(*record), SizeHint(json_size), instance, cluster, node);
}

ClusterDocuments::ClusterDocuments(const ov1::InstanceDivozStructured& instance,
                                   const ov1::ClusterDivozStructured& cluster)
    : instance_(instance), cluster_(cluster) {}

ClusterDocuments::~ClusterDocuments() = default;

Result<std::string> ClusterDocuments::Contents(const ov1::NodeDivozStructured& node) {
  if (views_ == nullptr) {
    views_ = std::make_unique<ClusterViews>(ViewsOf(cluster_));
    // The view alone, as it stands in the merged record: its JSON form is the same text.
    // Only the side table of backends is needed again.
    MergedNodeInstance only_nodes;
    only_nodes.Nodes = std::move(views_->nodes);
    Result<yaml::Value> generic = GenericOf(only_nodes);
    if (generic) {
      for (const yaml::Member& m : generic->entries) {
        if (m.key == kNodesKey) nodes_lines_ = yaml::EmitNested(m.value, kMergedRecordIndent);
      }
    }
  }
  // Any failure is left to calcContents, so that the error is the one its order of work
  // finds first.
  if (!nodes_lines_) return calcContents(instance_, cluster_, node);
  Result<MergedNodeInstance> merged = Merged(instance_, cluster_, node, *views_);
  if (!merged) return calcContents(instance_, cluster_, node);
  size_t json_size = 0;
  Result<yaml::Value> record = GenericOf(*merged, &json_size);
  if (!record || record->kind != yaml::Value::Kind::kMap)
    return calcContents(instance_, cluster_, node);
  auto& entries = record->entries;
  auto at = std::find_if(entries.begin(), entries.end(), [](const yaml::Member& m) {
    return yaml::NaturalCompare(m.key, kNodesKey) > 0;
  });
  entries.insert(at, yaml::Member{std::string(kNodesKey), yaml::Value::Block(*nodes_lines_)});
  Result<std::string> doc = Document(std::move(*record), SizeHint(json_size) + nodes_lines_->size(),
                                     instance_, cluster_, node);
  if (!doc) return calcContents(instance_, cluster_, node);
  return doc;
}

}  // namespace trelvix::controllers::orvel
