#include "controllers/orvel/node_document.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "controllers/orvel/views.pb.def.h"
#include "platform/base/nlohmann_json.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/from_record.h"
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

// The views are set field by field: their message base cannot be named in a designated
// initializer, and leaving it out is what -Wmissing-field-initializers reports.
NodeView ViewOf(const ov1::NodeDivozStructured& n) {
  NodeView view;
  view.DivozMeta = MetaOf(n.DivozRuntimeMetaWithRaw);
  view.EndpointAddress = n.NodeStatus.EndpointAddress;
  view.Ready = n.NodeStatus.Ready;
  return view;
}

}  // namespace

// An endpoint of the cluster, with what each document it serves shows of it.
struct SharedEndpoint {
  const ov1::EndpointDivozStructured* source = nullptr;
  // The nodes it names as backends, sorted: the documents of those nodes show it.
  std::vector<std::string_view> backend_nodes;
  // Its view as the documents show it, made with the first document that needs it: the
  // written lines, or the generic value where that writes no lines of its own.
  bool made = false;
  std::optional<yaml::Value> shown;  // nothing: the view does not render
};

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// What every document of a cluster shows alike (step 6): the view of each node by its FQDN,
// the side table of backends by the node's actual name, and the endpoints.
struct ClusterViews {
  proto::Map<NodeView> nodes;
  // Looked up once for every backend of every endpoint: hashed, as a cluster of thousands of
  // nodes names thousands of backends.
  std::unordered_map<std::string, BackendView, TextHash, std::equal_to<>> backends;
  std::vector<SharedEndpoint> endpoints;  // in the cluster's order, null entries left out
};

namespace {

ClusterViews ViewsOf(const ov1::ClusterDivozStructured& cluster) {
  ClusterViews v;
  auto& nodes = v.nodes.Ensure();
  nodes.reserve(cluster.Nodes.size());
  v.backends.reserve(cluster.Nodes.size());
  for (const auto& n : cluster.Nodes) {
    if (!n.has_value()) continue;
    nodes.append_unsorted(n->NodeStatus.EndpointAddress.FQDN, ViewOf(*n));
    const std::string& actual = MetaOf(n->DivozRuntimeMetaWithRaw).Actual;
    BackendView backend;
    backend.Node = actual;
    backend.EndpointAddress = n->NodeStatus.EndpointAddress;
    backend.Ready = n->NodeStatus.Ready;
    v.backends.insert_or_assign(actual, std::move(backend));
  }
  nodes.sort_last_wins();
  for (const auto& e : cluster.Endpoints) {
    if (!e.has_value()) continue;
    SharedEndpoint& shared = v.endpoints.emplace_back();
    shared.source = &*e;
    for (const auto& b : e->EndpointStatus.Backends) {
      if (b.has_value()) shared.backend_nodes.push_back(b->Node.view());
    }
    std::sort(shared.backend_nodes.begin(), shared.backend_nodes.end());
  }
  return v;
}

bool Serves(const SharedEndpoint& e, std::string_view node) {
  return std::binary_search(e.backend_nodes.begin(), e.backend_nodes.end(), node);
}

EndpointView ViewOf(const ov1::EndpointDivozStructured& e, const ClusterViews& views) {
  const sv1::EndpointStatus& es = e.EndpointStatus;
  EndpointView view;
  view.DivozMeta = e.DivozMeta;
  auto& addresses = view.Addresses.Ensure();
  for (const auto& a : es.Addresses) {
    if (a.has_value()) addresses.append_unsorted(a->FQDN, *a);
  }
  addresses.sort_last_wins();
  auto& eports = view.Ports.Ensure();
  for (const auto& p : es.Ports) {
    if (p.has_value()) eports.append_unsorted(p->Name, *p);
  }
  eports.sort_last_wins();
  auto& ebackends = view.Backends.Ensure();
  ebackends.reserve(es.Backends.size());
  for (const auto& b : es.Backends) {
    if (!b.has_value()) continue;
    // A backend naming no node of the cluster has nothing to show.
    auto it = views.backends.find(b->Node.view());
    if (it == views.backends.end()) continue;
    ebackends.append_unsorted(it->second.EndpointAddress.FQDN, it->second);
  }
  ebackends.sort_last_wins();
  return view;
}

// The merged record of steps 1 to 7 but for its `nodes`, which the caller adds, and, without
// `with_endpoints`, its `endpoints`, which the caller then adds to the generic value.
Result<MergedNodeInstance> Merged(const ov1::InstanceDivozStructured& instance,
                                  const ov1::ClusterDivozStructured& cluster,
                                  const ov1::NodeDivozStructured& node, const ClusterViews& views,
                                  bool with_endpoints) {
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
    if (p.has_value()) ports.append_unsorted(p->Name, *p);
  }
  ports.sort_last_wins();

  const ov1::DivozMeta& imeta = MetaOf(instance.DivozRuntimeMetaWithRaw);
  InstanceView iview;
  iview.Actual = imeta.Actual;
  iview.UID = imeta.UID;
  m.Instance.Ensure() = std::move(iview);
  const ov1::DivozMeta& cmeta = MetaOf(cluster.DivozRuntimeMetaWithRaw);
  ClusterView cview;
  cview.Name = cluster.Name;
  cview.Actual = cmeta.Actual;
  cview.UID = cmeta.UID;
  m.Cluster.Ensure() = std::move(cview);

  auto& endpoints = m.Endpoints.Ensure();
  if (!with_endpoints) return m;
  const std::string& self = MetaOf(node.DivozRuntimeMetaWithRaw).Actual;
  for (const SharedEndpoint& e : views.endpoints) {
    if (Serves(e, self)) endpoints.insert_or_assign(e.source->Name, ViewOf(*e.source, views));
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

// Steps 8 to 12 for the generic value of the merged record, written over `doc`; `size_hint`
// is about the size of the document.
Status DocumentTo(std::string& doc, yaml::Value record, size_t size_hint,
                  const ov1::InstanceDivozStructured& instance,
                  const ov1::ClusterDivozStructured& cluster,
                  const ov1::NodeDivozStructured& node) {
  Result<std::vector<yaml::Member>> raw = RawValues(instance, cluster, node);
  if (!raw) return std::unexpected(raw.error());
  // Both parts are mappings, so writing them cannot fail. Room for the whole document saves
  // regrowing a large string; a buffer that held the last one keeps its room.
  doc.clear();
  doc.reserve(size_hint);
  std::vector<yaml::Member> top;
  top.push_back(yaml::Member{std::string(kNodeDocumentKey), std::move(record)});
  yaml::EmitTo(doc, yaml::Value::Map(std::move(top)));
  doc.push_back('\n');
  if (!raw->empty()) yaml::EmitTo(doc, yaml::Value::Map(std::move(*raw)));
  return {};
}

// The YAML text of these records runs to about 1.6 times their compact JSON, the
// indentation being the difference.
size_t SizeHint(size_t json_size) { return 2 * json_size + 64; }

// The generic value of a record, read back from its JSON form: the reference, and the way
// that gives a failing record its error.
template <class M>
Result<yaml::Value> GenericOfJSON(const M& record, size_t* json_size = nullptr) {
  Result<std::string> json = record.MarshalJSON();
  if (!json) return std::unexpected(json.error());
  if (json_size != nullptr) *json_size = json->size();
  Result<yaml::Value> value = yaml::ParseJSON(*json);
  if (!value) return std::unexpected(Error::Context("yaml: invalid JSON document", value.error()));
  return value;
}

// The document by way of the merged record's JSON form, every view made for it alone.
Result<std::string> DocumentByJSON(const ov1::InstanceDivozStructured& instance,
                                   const ov1::ClusterDivozStructured& cluster,
                                   const ov1::NodeDivozStructured& node,
                                   const ClusterViews& views) {
  Result<MergedNodeInstance> merged = Merged(instance, cluster, node, views, true);
  if (!merged) return std::unexpected(merged.error());
  merged->Nodes = views.nodes;
  size_t json_size = 0;
  Result<yaml::Value> record = GenericOfJSON(*merged, &json_size);
  if (!record) return std::unexpected(record.error());
  std::string doc;
  if (auto st = DocumentTo(doc, std::move(*record), SizeHint(json_size), instance, cluster, node);
      !st) {
    return std::unexpected(st.error());
  }
  return doc;
}

// A shared part as a mapping entry shows it under a key at `key_indent`: its lines written
// once, or, where it writes no lines of its own (an empty mapping), the value itself.
std::optional<yaml::Value> Shown(Result<yaml::Value> value, int key_indent) {
  if (!value) return std::nullopt;
  if (value->kind == yaml::Value::Kind::kMap && !value->entries.empty())
    return yaml::Value::Block(yaml::EmitNested(*value, key_indent));
  return std::move(*value);
}

// A map of records as Shown gives it, written entry by entry once the keys are in order
// (sorted as Value::Map sorts them, each holding its entry's position): the generic value
// of a view of thousands of entries is never held whole.
template <class V>
std::optional<yaml::Value> ShownEntryByEntry(const proto::Map<V>& map, int key_indent) {
  if (map.empty()) return Shown(yaml::ValueOfRecord(map), key_indent);
  std::vector<yaml::Member> order;
  order.reserve(map.size());
  for (const auto& [key, value] : map) {
    yaml::Member m;
    if (auto st = yaml::from_record::Text(key.view(), m.key); !st) return std::nullopt;
    m.value = yaml::Value::Number(static_cast<double>(order.size()));
    order.push_back(std::move(m));
  }
  yaml::SortEntries(order);
  std::string lines;
  for (yaml::Member& m : order) {
    Result<yaml::Value> value =
        yaml::ValueOfRecord(map.begin()[static_cast<size_t>(m.value.number)].second);
    if (!value) return std::nullopt;
    std::vector<yaml::Member> one;
    one.push_back(yaml::Member{std::move(m.key), std::move(*value)});
    yaml::EmitNestedTo(lines, yaml::Value::Map(std::move(one)), key_indent);
    // Entries run to about the same size: room for all of them, rather than regrowing.
    if (&m == &order.front()) lines.reserve(lines.size() * order.size() * 5 / 4 + 4096);
  }
  return yaml::Value::Block(std::move(lines));
}

// Sets the entry `key` of a mapping kept in natural key order.
void SetEntry(std::vector<yaml::Member>& entries, std::string_view key, yaml::Value value) {
  auto at = std::find_if(entries.begin(), entries.end(), [&](const yaml::Member& m) {
    return m.key == key || yaml::NaturalCompare(m.key, key) > 0;
  });
  if (at != entries.end() && at->key == key) {
    at->value = std::move(value);
    return;
  }
  entries.insert(at, yaml::Member{std::string(key), std::move(value)});
}

// Where the views of the merged record stand: the record's keys at 4 columns, so an
// endpoint's name at 8.
constexpr int kEndpointIndent = kMergedRecordIndent + 4;

// An endpoint's view as the documents show it: its mapping, each part of it that writes
// lines of its own written once (the backends entry by entry), so that a document holds the
// few entries of the mapping and shares their lines.
std::optional<yaml::Value> EndpointShown(EndpointView view) {
  proto::Map<BackendView> backends = std::move(view.Backends);
  view.Backends.Ensure();
  Result<yaml::Value> value = yaml::ValueOfRecord(view);
  if (!value || value->kind != yaml::Value::Kind::kMap) return std::nullopt;
  for (yaml::Member& m : value->entries) {
    if (m.value.kind != yaml::Value::Kind::kMap) continue;
    std::optional<yaml::Value> part = Shown(std::move(m.value), kEndpointIndent + 4);
    if (!part) return std::nullopt;
    m.value = std::move(*part);
  }
  if (!backends.empty()) {
    std::optional<yaml::Value> lines = ShownEntryByEntry(backends, kEndpointIndent + 4);
    if (!lines) return std::nullopt;
    SetEntry(value->entries, "backends", std::move(*lines));
  }
  return std::move(*value);
}

// About the bytes a shown part writes: its lines, or those of its entries.
size_t ShownSize(const yaml::Value& shown) {
  size_t size = shown.BlockLines().size();
  for (const yaml::Member& m : shown.entries) size += m.key.size() + m.value.BlockLines().size();
  return size;
}

// The document made from the typed record, written over `doc`, the shared parts taken from
// `views` (and made there at first use); they are shared with the record, not copied into
// it. False where anything fails: the JSON way then gives the error.
bool DocumentDirect(std::string& doc, const ov1::InstanceDivozStructured& instance,
                    const ov1::ClusterDivozStructured& cluster,
                    const ov1::NodeDivozStructured& node, ClusterViews& views,
                    const std::optional<yaml::Value>& nodes_shown, size_t size_hint) {
  if (!nodes_shown) return false;
  Result<MergedNodeInstance> merged = Merged(instance, cluster, node, views, false);
  if (!merged) return false;
  Result<yaml::Value> record = yaml::ValueOfRecord(*merged);
  if (!record || record->kind != yaml::Value::Kind::kMap) return false;

  // The endpoints serving the node, by name, the last of a repeated name standing.
  const std::string self = MetaOf(node.DivozRuntimeMetaWithRaw).Actual;
  std::map<std::string_view, SharedEndpoint*> serving;
  for (SharedEndpoint& e : views.endpoints) {
    if (Serves(e, self)) serving.insert_or_assign(e.source->Name.view(), &e);
  }
  size_t shown_size = nodes_shown->BlockLines().size();
  if (!serving.empty()) {
    std::vector<yaml::Member> entries;
    entries.reserve(serving.size());
    for (auto& [name, e] : serving) {
      if (!e->made) {
        e->made = true;
        e->shown = EndpointShown(ViewOf(*e->source, views));
      }
      if (!e->shown) return false;
      yaml::Member m;
      if (auto st = yaml::from_record::Text(name, m.key); !st) return false;
      m.value = *e->shown;
      shown_size += ShownSize(m.value);
      entries.push_back(std::move(m));
    }
    SetEntry(record->entries, "endpoints", yaml::Value::Map(std::move(entries)));
  }
  // Left out when empty, as in the JSON form (a node of no cluster node).
  if (!views.nodes.empty()) SetEntry(record->entries, kNodesKey, *nodes_shown);
  return DocumentTo(doc, std::move(*record), std::max(size_hint, shown_size + 4096), instance,
                    cluster, node)
      .has_value();
}

// The `nodes` view as the merged record shows it.
std::optional<yaml::Value> NodesShown(const ClusterViews& views) {
  return ShownEntryByEntry(views.nodes, kMergedRecordIndent);
}

}  // namespace

Result<std::string> calcContents(const ov1::InstanceDivozStructured& instance,
                                 const ov1::ClusterDivozStructured& cluster,
                                 const ov1::NodeDivozStructured& node) {
  ClusterViews views = ViewsOf(cluster);
  std::string doc;
  if (DocumentDirect(doc, instance, cluster, node, views, NodesShown(views), 0)) return doc;
  return DocumentByJSON(instance, cluster, node, views);
}

Result<std::string> calcContentsByJSON(const ov1::InstanceDivozStructured& instance,
                                       const ov1::ClusterDivozStructured& cluster,
                                       const ov1::NodeDivozStructured& node) {
  return DocumentByJSON(instance, cluster, node, ViewsOf(cluster));
}

ClusterDocuments::ClusterDocuments(const ov1::InstanceDivozStructured& instance,
                                   const ov1::ClusterDivozStructured& cluster)
    : instance_(instance), cluster_(cluster) {}

ClusterDocuments::~ClusterDocuments() = default;

Result<std::string_view> ClusterDocuments::Contents(const ov1::NodeDivozStructured& node) {
  if (views_ == nullptr) {
    views_ = std::make_unique<ClusterViews>(ViewsOf(cluster_));
    nodes_shown_ = NodesShown(*views_);
  }
  if (DocumentDirect(doc_, instance_, cluster_, node, *views_, nodes_shown_, doc_.size()))
    return doc_;
  Result<std::string> doc = DocumentByJSON(instance_, cluster_, node, *views_);
  if (!doc) return std::unexpected(doc.error());
  doc_ = std::move(*doc);
  return doc_;
}

}  // namespace trelvix::controllers::orvel
