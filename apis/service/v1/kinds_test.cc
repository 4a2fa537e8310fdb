// The five service kinds and their lists: status access, copies as objects, particulars of
// their wire, text and JSON forms, and the package's registration.

#include <gtest/gtest.h>

#include "apis/service/v1/cluster.pb.h"
#include "apis/service/v1/endpoint.pb.h"
#include "apis/service/v1/environment.pb.h"
#include "apis/service/v1/instance.pb.h"
#include "apis/service/v1/node.pb.h"
#include "apis/service/v1/object.h"
#include "apis/service/v1/register.h"
#include "apis/service/v1/test_util.h"
#include "platform/base/nlohmann_json.h"
#include "platform/kube/core/register.h"
#include "platform/kube/meta/register.h"

namespace trelvix::apis::service::v1 {
namespace {

using proto::Box;
using proto::RawJSON;
using testing::Hex;

// There is no fixture here, so each test calls this itself. Repeated calls must not register
// anything twice, because the Registration test compares the list of files exactly.
void InitAll() {
  kube::meta::v1::Init();
  kube::core::v1::Init();
  Init();
}

// A failed Marshal is recorded without stopping the test and yields an empty vector.
template <class M>
std::vector<std::uint8_t> Wire(const M& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value());
  return b.value_or(std::vector<std::uint8_t>{});
}

// Returns parsed JSON, so comparisons ignore spacing and key order. After a failed MarshalJSON it
// parses "null", which keeps the parser from throwing on missing text.
template <class M>
nlohmann::json Json(const M& m) {
  auto j = m.MarshalJSON();
  EXPECT_TRUE(j.has_value());
  return nlohmann::json::parse(j.value_or("null"));
}

// The size test must come first, since otherwise the subtraction would step before the start of a
// shorter vector.
bool EndsWith(const std::vector<std::uint8_t>& b, const std::vector<std::uint8_t>& tail) {
  return b.size() >= tail.size() && std::equal(tail.begin(), tail.end(), b.end() - tail.size());
}

// CommonStatus creates an empty status once, hands out the kind's own record, and the
// created status is written by both forms.
template <class K>
void CheckCommonStatus(std::string_view status_bytes) {
  // Names the kind in each failure message, as the same checks run for several kinds.
  SCOPED_TRACE(kube::KindNameOf<K>());
  K kind;
  // The status is reached through the base class, while GetStatus on the kind shows whether the
  // same record was changed.
  Object& obj = kind;
  EXPECT_FALSE(kind.GetStatus().has_value());
  EXPECT_FALSE(Json(kind).contains("status"));
  auto& first = obj.CommonStatus();
  ASSERT_TRUE(kind.GetStatus().has_value());
  first.Phase = "Running";
  auto& second = obj.CommonStatus();
  // Equal addresses prove that the second call did not replace the status and lose the phase
  // written through the first reference.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(kind.GetStatus()->GetPhase(), "Running");
  // Clearing the phase leaves a present but empty status, whose bytes are fixed for each kind and
  // close the message as its last field.
  first.Phase.clear();
  EXPECT_TRUE(EndsWith(Wire(kind), Hex(status_bytes)));
  EXPECT_TRUE(Json(kind).contains("status"));

  // Copies as objects: a present kind copies, an absent one gives no object, or a typed
  // reference to nothing.
  auto copy = kind.DeepCopyClientObject();
  // Stops here on an empty copy, because the object is dereferenced below.
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy.type, std::type_index(typeid(K)));
  EXPECT_EQ(*dynamic_cast<K*>(copy.object.get()), kind);
  // An empty box still reports its type, so a caller can tell which kind was missing, while
  // DeepCopyObject gives a plain null pointer.
  auto none = DeepCopyClientObject(Box<K>());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.type, std::type_index(typeid(K)));
  EXPECT_EQ(DeepCopyObject(Box<K>()), nullptr);
  EXPECT_EQ(Box<K>().DeepCopy().has_value(), false);
}

TEST(Kinds, CommonStatusAndObjectCopies) {
  InitAll();
  // 22 is the status field and the next byte its length. Cluster and Endpoint nest two embedded
  // messages, Instance has one, and Node writes a second embedded field, 2a 00, beside the first.
  CheckCommonStatus<Cluster>("22 04 0a 02 0a 00");
  CheckCommonStatus<Endpoint>("22 04 0a 02 0a 00");
  CheckCommonStatus<Instance>("22 02 0a 00");
  CheckCommonStatus<Node>("22 04 0a 00 2a 00");
}

TEST(Kinds, ClientAndListObjects) {
  InitAll();
  Cluster c;
  // The setters run through the interface, and the checks then read the kind itself and its JSON,
  // so both must share one ObjectMeta. AddFinalizer returns true because the finalizer was not
  // there before.
  kube::ClientObject& obj = c;
  obj.SetName("db");
  obj.SetLabels({{"a", "1"}});
  EXPECT_TRUE(kube::AddFinalizer(obj, "f"));
  EXPECT_EQ(c.ObjectMeta.Name, "db");
  EXPECT_EQ(Json(c)["metadata"]["labels"], nlohmann::json({{"a", "1"}}));
  EXPECT_EQ(Json(c)["metadata"]["finalizers"], nlohmann::json({"f"}));

  EnvironmentList list;
  list.Items.emplace_back().SetName("e");
  kube::ListObject& lo = list;
  lo.SetResourceVersion("7");
  ASSERT_EQ(lo.ItemCount(), 1u);
  EXPECT_EQ(dynamic_cast<const Environment&>(lo.ItemAt(0)).GetName(), "e");
  // The list holds one item, so index 1 is the first invalid one and must throw.
  EXPECT_THROW(lo.ItemAt(1), std::out_of_range);
  auto copy = lo.DeepCopyObject();
  // The original is renamed after copying. The copy still says "e" only if its items are not
  // shared with the original.
  list.Items[0].SetName("changed");
  EXPECT_EQ(dynamic_cast<EnvironmentList&>(*copy).Items[0].GetName(), "e");
}

TEST(Kinds, Wire) {
  InitAll();
  // Empty kinds write both metadata fields and nothing else; they decode with no spec.
  Cluster empty;
  auto bytes = Wire(empty);
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 7),
            Hex("0a 04 0a 00 12 00 12"));
  Cluster back;
  ASSERT_TRUE(back.Unmarshal(bytes).has_value());
  EXPECT_FALSE(back.Spec.has_value());
  EXPECT_EQ(back, empty);

  // A present spec is written even with nothing in it. It has length 0 because ClusterSpec, unlike
  // DefinitionSpec, embeds no message that is always written.
  Cluster with_spec;
  with_spec.Spec.emplace();
  EXPECT_TRUE(EndsWith(Wire(with_spec), Hex("1a 00")));
  EXPECT_EQ(ClusterSpec{}.Size(), 0u);
  EXPECT_EQ(NodeSpec{}.Size(), 0u);
  EXPECT_EQ(EndpointSpec{}.Size(), 0u);

  // The entry keeps its empty value: the key takes 3 bytes and 12 00 two more, hence the length
  // 05.
  InstanceSpec dep;
  dep.Dependencies["a"] = "";
  EXPECT_EQ(Wire(dep), Hex("0a 05 0a 01 61 12 00"));

  // A second data field replaces the first; a zero-length one is present and empty.
  Environment env;
  ASSERT_TRUE(env.Unmarshal(Hex("1a 01 31 1a 01 32")).has_value());
  EXPECT_EQ(std::string(env.Data.data(), env.Data.size()), "2");
  Environment zero;
  // The decoded value is present but empty, and neither encoder writes it, so that distinction is
  // lost on the next encoding.
  ASSERT_TRUE(zero.Unmarshal(Hex("1a 00")).has_value());
  EXPECT_FALSE(zero.Data.IsNil());
  EXPECT_EQ(Wire(zero), Wire(Environment{}));
  EXPECT_FALSE(Json(zero).contains("data"));

  // A second limits field merges; a second instance text replaces.
  ClusterSpec merged;
  // The input alternates instance "a", limits with CPU, instance "b", limits with RAM. Both limits
  // must be there at the end, which would fail if the second occurrence started a new message.
  ASSERT_TRUE(merged.Unmarshal(Hex("0a 01 61 22 05 0a 03 0a 01 31 0a 01 62 22 05 12 03 0a 01 32"))
                  .has_value());
  EXPECT_EQ(merged.Instance, "b");
  ASSERT_TRUE(merged.Limits.has_value());
  EXPECT_TRUE(merged.Limits->CPU.has_value());
  EXPECT_TRUE(merged.Limits->RAM.has_value());
}

TEST(Kinds, DecodingErrors) {
  InitAll();
  // The argument only supplies the type. The plus sign turns the lambda, which captures nothing,
  // into the plain function pointer that Case stores.
  auto as = [](auto tag) {
    using M = decltype(tag);
    return +[](std::span<const std::uint8_t> b) -> Status {
      M m;
      return m.Unmarshal(b);
    };
  };
  struct Case {
    std::string_view input, want;
    Status (*decode)(std::span<const std::uint8_t>);
  };
  // Most of the rows end right after a bad tag or a one-byte value, so the error must come from
  // the tag and not from running out of input. The number 18 00 gives a different field name in
  // each message, which shows that the name comes from the message being decoded.
  const Case cases[] = {
      {"08 00", "proto: wrong wireType = 0 for field Instance", as(ClusterSpec{})},
      {"18 00", "proto: wrong wireType = 0 for field Spec", as(Endpoint{})},
      {"00", "proto: Endpoint: illegal tag 0 (wire type 0)", as(Endpoint{})},
      {"18 00", "proto: wrong wireType = 0 for field Credentials", as(InstanceSpec{})},
      {"28 00", "proto: wrong wireType = 0 for field DNSEndpoint", as(NodeSpec{})},
      {"18 00", "proto: wrong wireType = 0 for field Data", as(Environment{})},
      {"0c", "proto: NodeList: wiretype end group for non-group", as(NodeList{})},
  };
  for (const auto& c : cases) {
    auto st = c.decode(Hex(c.input));
    ASSERT_FALSE(st.has_value()) << c.input;
    EXPECT_EQ(st.error().What(), c.want) << c.input;
  }
  // Eleven ff bytes never end a varint within its ten-byte limit. Each proto file has its own
  // overflow sentinel, so the cluster error must not match the node one.
  ClusterSpec spec;
  auto st = spec.Unmarshal(Hex("ff ff ff ff ff ff ff ff ff ff ff"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrIntegerOverflowCluster()));
  EXPECT_FALSE(st.error().Is(ErrIntegerOverflowNode()));
  // Unknown fields are dropped, whatever their wire type.
  EndpointSpec ep;
  // Field 8 comes once as a varint and once as one delimited byte. The size of 0 afterwards shows
  // that nothing is kept for encoding again.
  ASSERT_TRUE(ep.Unmarshal(Hex("40 01 42 01 00")).has_value());
  EXPECT_EQ(ep.Size(), 0u);
}

TEST(Kinds, TextForms) {
  InitAll();
  ClusterSpec cs;
  cs.Instance = "db";
  NodeSpec ns;
  ns.Cluster = "east";
  InstanceSpec is;
  is.Dependencies["db"] = "main";
  // The two objects differ in their values and one value is empty, yet they must print alike, so
  // the text does not reveal even whether a credential is set. The keys are added as "b", "a" and
  // come out sorted.
  InstanceSpec creds_a, creds_b;
  creds_a.Credentials["b"] = "hunter2";
  creds_a.Credentials["a"] = "";
  creds_b.Credentials["b"] = "other";
  creds_b.Credentials["a"] = "x";
  Environment env;
  env.Data = RawJSON("{}");
  ClusterList cl;
  cl.Items.emplace_back();
  NodeSpec pod;
  pod.PodSpec.emplace();

  const std::string masked = creds_a.String();
  // The results of String() are stored as owned strings, since a view of a temporary would dangle.
  // The expected side can be a view because it points at literals.
  const std::pair<std::string, std::string_view> exact[] = {
      {cs.String(),
       "&ClusterSpec{Instance:db,TopologyQueries:[]*TopologyQuery{},Flags:[]*NodeFlag{},"
       "Limits:nil,PodSpec:nil,}"},
      {ns.String(),
       "&NodeSpec{Cluster:east,Flags:[]*NodeFlag{},Limits:nil,PodSpec:nil,DNSEndpoint:,Minion:,}"},
      {is.String(),
       "&InstanceSpec{Dependencies:map[string]string{db: main,},Flags:[]*NodeFlag{},"
       "Credentials:map[string]string{},}"},
      {creds_a.String(),
       "&InstanceSpec{Dependencies:map[string]string{},Flags:[]*NodeFlag{},"
       "Credentials:map[string]string{a: ***,b: ***,},}"},
      {creds_b.String(), masked},
      {EndpointSpec{}.String(),
       "&EndpointSpec{Cluster:,Group:,Flags:[]*NodeFlag{},Network:,Filter:[]*KeyValue{},"
       "ServiceSpec:nil,DNSEndpoint:,}"},
  };
  for (const auto& [got, want] : exact) EXPECT_EQ(got, want);
  EXPECT_EQ(creds_a.String().find("hunter2"), std::string::npos);

  // These texts are checked in part only, as most of them also contain object metadata. The bytes
  // of "{}" print as the decimal numbers 123 and 125.
  const std::pair<std::string, std::string_view> parts[] = {
      {env.String(), "Data:[123 125],}"},
      {cl.String(), "Items:[]Cluster{Cluster{TypeMeta:{ },"},
      {Endpoint{}.String(), "Spec:nil,Status:nil,}"},
      {pod.String(), "PodSpec:&v11.PodSpec{"},
      {Instance{}.String(), "&Instance{TypeMeta:{ },ObjectMeta:{"},
  };
  for (const auto& [got, want] : parts) EXPECT_NE(got.find(want), std::string::npos) << got;
}

TEST(Kinds, JsonForms) {
  InitAll();
  // JSON tells an absent list (null) from an empty one ([]), while the binary form writes both the
  // same way.
  NodeList absent, present;
  present.Items.Ensure();
  EXPECT_TRUE(Json(absent)["items"].is_null());
  EXPECT_EQ(Json(present)["items"], nlohmann::json::array());
  EXPECT_EQ(Wire(absent), Wire(present));

  const std::string env_json =
      R"({"kind":"Environment","metadata":{"name":"e","creationTimestamp":null},"data":{"a":[1,2]}})";
  // The null creationTimestamp is part of the expected output: it is written even though no time
  // was set, and leaving it out of the input text would break the comparison.
  Environment env;
  ASSERT_TRUE(env.UnmarshalJSON(env_json).has_value());
  EXPECT_EQ(Json(env), nlohmann::json::parse(env_json));

  const std::string ep_json =
      R"({"metadata":{"creationTimestamp":null},"spec":{"cluster":"c","network":"not-a-mode","filter":[{"key":"k","value":1}],"servicespec":{"type":"ClusterIP"},"dnsEndpoint":"d"}})";
  Endpoint ep;
  ASSERT_TRUE(ep.UnmarshalJSON(ep_json).has_value());
  // Decoding takes the network as plain text and does not check it against a set of modes, so an
  // unknown one survives the round trip.
  EXPECT_EQ(ep.Spec->Network, "not-a-mode");
  EXPECT_EQ(Json(ep), nlohmann::json::parse(ep_json));

  const std::string inst_json =
      R"({"metadata":{"creationTimestamp":null},"spec":{"dependencies":{"db":"main"},"flags":[{"key":"x","value":true,"to":"all"}],"credentials":{"pw":"s"}},"status":{"phase":"Ready"}})";
  Instance inst;
  ASSERT_TRUE(inst.UnmarshalJSON(inst_json).has_value());
  EXPECT_EQ(Json(inst), nlohmann::json::parse(inst_json));
  // The changes reach a map value, a boxed flag and a single byte of raw JSON, three places where
  // a shallow copy would also alter the original. The byte turns true into invalid JSON, which
  // does no harm as the copy is not encoded.
  auto copy = *inst.DeepCopy();
  copy.Spec->Credentials["pw"] = "changed";
  copy.Spec->Flags[0]->KeyValue.Value.Ensure()[0] = 'f';
  EXPECT_EQ(Json(inst), nlohmann::json::parse(inst_json));
}

TEST(Kinds, Registration) {
  InitAll();
  // Files in file-name order, each followed by its descriptor.
  std::vector<std::string> files;
  // Events come in the order of registration. Names with a slash are left out, and no file is
  // collected at all unless the Cluster message is registered.
  for (const auto& e : proto::GlobalRegistry().Events()) {
    if (e.kind == proto::Registry::Event::kFile && e.name.find('/') == std::string::npos &&
        proto::GlobalRegistry().FindMessage("corvane.service.v1.Cluster") != nullptr) {
      files.push_back(e.name);
    }
  }
  const std::vector<std::string> want_files = {"cluster.proto",  "common.proto",
                                               "endpoint.proto", "environment.proto",
                                               "instance.proto", "node.proto"};
  // Other files without a slash, such as definition.proto, are filtered out while the order is
  // kept. The exact comparison then catches a wrong order, a missing file and one registered
  // twice.
  std::vector<std::string> ours;
  for (const auto& f : files) {
    if (std::find(want_files.begin(), want_files.end(), f) != want_files.end()) ours.push_back(f);
  }
  EXPECT_EQ(ours, want_files);
  for (const char* name : {"corvane.service.v1.InstanceSpec.CredentialsEntry",
                           "corvane.service.v1.InstanceSpec.DependenciesEntry"}) {
    auto* m = proto::GlobalRegistry().FindMap(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->type, std::type_index(typeid(proto::Map<proto::Text>)));
  }
  EXPECT_NE(proto::GlobalRegistry().FindMessage("corvane.service.v1.EnvironmentList"), nullptr);
  EXPECT_EQ(Environment{}.Descriptor().index, std::vector<int>{1});

  // The group's own kinds, by name: what the builder adds beyond the common types.
  {
    // The common types are registered in a scheme of their own and subtracted, so the list below
    // names just what this group adds and is unaffected by changes to the shared set.
    kube::Scheme common;
    ASSERT_TRUE(kube::AddCommonTypes(common, SchemeGroupVersion()).has_value());
    kube::Scheme scheme;
    ASSERT_TRUE(AddToScheme(scheme).has_value());
    const auto shared = common.KnownTypes(SchemeGroupVersion());
    std::vector<std::string> own;
    // The kinds are collected in the map's own order, and the expected list is alphabetical, so a
    // new kind has to be inserted at its sorted place.
    for (const auto& [kind, type] : scheme.KnownTypes(SchemeGroupVersion())) {
      if (!shared.contains(kind)) own.push_back(kind);
    }
    const std::vector<std::string> want = {
        "Cluster",   "ClusterList",   "Config",    "ConfigList",   "Definition",
        "DefinitionList", "Endpoint", "EndpointList", "Environment", "EnvironmentList",
        "Instance",  "InstanceList",  "Node",      "NodeList",     "Provision",
        "ProvisionList", "Settings",  "SettingsList", "State",     "StateList"};
    EXPECT_EQ(own, want);
  }
  const kube::GroupVersion resource_gv{"orvel.corvane.io", "v1"};
  // The second round fills another new scheme, which shows that AddToScheme does not use up its
  // list of kinds. The kinds must be known under the service group and unknown under the resource
  // group.
  for (int round = 0; round < 2; ++round) {
    kube::Scheme scheme;
    ASSERT_TRUE(AddToScheme(scheme).has_value());
    for (const char* kind : {"Cluster", "ClusterList", "Endpoint", "EndpointList", "Environment",
                             "EnvironmentList", "Instance", "InstanceList", "Node", "NodeList"}) {
      EXPECT_TRUE(scheme.Recognizes(SchemeGroupVersion().WithKind(kind))) << kind;
      EXPECT_FALSE(scheme.Recognizes(resource_gv.WithKind(kind))) << kind;
    }
    // The reverse lookup from the C++ type must give exactly one kind, so a second registration of
    // Node under another name or group would fail here.
    auto kinds = scheme.KindsFor<Node>();
    ASSERT_TRUE(kinds.has_value());
    EXPECT_EQ(*kinds, std::vector<kube::GroupVersionKind>{SchemeGroupVersion().WithKind("Node")});
  }
}

}  // namespace
}  // namespace trelvix::apis::service::v1
