#include "controllers/orvel/node_document.h"

#include <map>
#include <nlohmann/json.hpp>

#include "controllers/orvel/views.pb.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/value.h"
#include "utils/conv.h"
#include "utils/merge/rules.h"

namespace trelvix::controllers::orvel {
namespace {

namespace ov1 = apis::orvel::v1;
namespace sv1 = apis::service::v1;

const ov1::DivozMeta& MetaOf(const ov1::DivozRuntimeMetaWithRaw& m) {
  return m.DivozRuntimeMeta.DivozMeta;
}

NodeView ViewOf(const ov1::NodeDivozStructured& n) {
  return NodeView{.DivozMeta = MetaOf(n.DivozRuntimeMetaWithRaw),
                  .EndpointAddress = n.NodeStatus.EndpointAddress,
                  .Ready = n.NodeStatus.Ready};
}

// The merged record of steps 1 to 7.
Result<MergedNodeInstance> Merged(const ov1::InstanceDivozStructured& instance,
                                  const ov1::ClusterDivozStructured& cluster,
                                  const ov1::NodeDivozStructured& node) {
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

  auto& nodes = m.Nodes.Ensure();
  std::map<std::string, BackendView, std::less<>> backends;  // by the node's actual name
  for (const auto& n : cluster.Nodes) {
    if (!n.has_value()) continue;
    nodes.insert_or_assign(n->NodeStatus.EndpointAddress.FQDN, ViewOf(*n));
    const std::string& actual = MetaOf(n->DivozRuntimeMetaWithRaw).Actual;
    backends.insert_or_assign(actual, BackendView{.Node = actual,
                                                  .EndpointAddress = n->NodeStatus.EndpointAddress,
                                                  .Ready = n->NodeStatus.Ready});
  }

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

}  // namespace

Result<std::string> calcContents(const ov1::InstanceDivozStructured& instance,
                                 const ov1::ClusterDivozStructured& cluster,
                                 const ov1::NodeDivozStructured& node) {
  Result<MergedNodeInstance> merged = Merged(instance, cluster, node);
  if (!merged) return std::unexpected(merged.error());
  Result<std::string> json = merged->MarshalJSON();
  if (!json) return std::unexpected(json.error());
  // The generic value is read straight from the record's JSON form; the one top-level key
  // is added around it rather than around the text.
  Result<yaml::Value> record = yaml::ParseJSON(*json);
  if (!record)
    return std::unexpected(Error::Context("yaml: invalid JSON document", record.error()));

  proto::Map<proto::RawJSON> raw;
  raw.Ensure();
  const utils::merge::Options& opts = utils::merge::GlobalOptions();
  for (const ov1::DivozRuntimeMetaWithRaw* level :
       {&instance.DivozRuntimeMetaWithRaw, &cluster.DivozRuntimeMetaWithRaw,
        &node.DivozRuntimeMetaWithRaw}) {
    if (auto r = utils::merge::Merge(&raw, &level->Raw, &opts); !r)
      return std::unexpected(r.error());
  }

  // Both parts are mappings, so writing them cannot fail. One buffer, sized from the JSON
  // form, saves regrowing a large string: the YAML text of these records runs to about 1.6
  // times their compact JSON, the indentation being the difference.
  std::string doc;
  doc.reserve(2 * json->size() + 64);
  std::vector<yaml::Member> top;
  top.push_back(yaml::Member{std::string(kNodeDocumentKey), std::move(*record)});
  yaml::EmitTo(doc, yaml::Value::Map(std::move(top)));
  doc.push_back('\n');
  if (!raw.empty()) {
    std::vector<yaml::Member> values;
    values.reserve(raw.size());
    for (const auto& [key, value] : raw) {
      values.push_back(
          yaml::Member{key, yaml::FromNlohmann(utils::RawMessageToIntf(value.view()))});
    }
    yaml::EmitTo(doc, yaml::Value::Map(std::move(values)));
  }
  return doc;
}

}  // namespace trelvix::controllers::orvel
