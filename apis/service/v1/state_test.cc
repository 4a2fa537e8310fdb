// The State kind and its records: wire form, decoding and its errors, text and JSON forms,
// deep copies, the object contract and the file's registration.

#include <gtest/gtest.h>

#include <functional>

#include "apis/service/v1/register.h"
#include "apis/service/v1/state.pb.h"
#include "apis/service/v1/test_util.h"
#include "platform/kube/core/register.h"
#include "platform/kube/meta/register.h"

namespace trelvix::apis::service::v1 {
namespace {

using proto::Box;
using testing::Hex;

// Checks Size against the length Marshal produced, so each golden encoding also tests the size
// computation.
template <class M>
std::vector<std::uint8_t> Enc(const M& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), m.Size());
  return b.value_or(std::vector<std::uint8_t>{});
}

// The error text is streamed only when the check fails, so a successful result is not asked for
// its error.
template <class M>
std::string Json(const M& m) {
  auto j = m.MarshalJSON();
  EXPECT_TRUE(j.has_value()) << j.error().What();
  return j.value_or("");
}

// Decodes into a fresh record. A failure is reported but does not end the test, and the caller
// then gets whatever was decoded up to that point.
template <class M>
M Dec(std::string_view hex) {
  M m;
  auto st = m.Unmarshal(Hex(hex));
  EXPECT_TRUE(st.has_value()) << hex << ": " << st.error().What();
  return m;
}

// Looks up with find because operator[] would insert a missing key and change the map under test.
// The result refers into the map, so callers can edit the entry through it.
template <class Map>
auto& At(Map& m, std::string_view key) {
  auto it = m.find(key);
  EXPECT_NE(it, m.end()) << key;
  return it->second;
}

// Every level of the tree, absent list elements and map values included.
constexpr std::string_view kState =
    R"({"metadata":{"name":"s","namespace":"shop","creationTimestamp":null},)"
    R"("provision":{"name":"p","namespace":"shop","uid":"pu","phase":"ready","reason":"r",)"
    R"("initComplete":true,"progress":"2/2","instance":{"actual":"i","uid":"iu","phase":"ok",)"
    R"("clusters":[null,{"actual":"c","phase":"ok","name":"east","nodes":[{"actual":"n",)"
    R"("podPhase":"Running","ready":true,"minion":"m","ip":"10.0.0.1","fqdn":"n.example",)"
    R"("ports":[{"name":"http","protocol":"TCP","port":80},null]},null],"endpoints":[{"actual":"e",)"
    R"("addresses":[{"ip":"10.0.0.2"}],"ports":[null],"backends":[{"node":"n","ready":false}],)"
    R"("name":"web"}]}]},"dependencies":{"d":null,"db":{"actual":"x","uid":"xu","phase":"wait",)"
    R"("namespace":"data"}}},"status":{"phase":"ok","reason":"fine"}})";

class StateTest : public ::testing::Test {
 protected:
  // gtest calls this before each test, so the three Init functions run repeatedly in one process
  // and must tolerate that.
  void SetUp() override {
    kube::meta::v1::Init();
    kube::core::v1::Init();
    Init();
  }
};

TEST_F(StateTest, GoldenEncodingsRoundTrip) {
  // A null map value is written as an entry with a key and no value field: 32 03 is field 6 with
  // three bytes, and 0a 01 61 is the key "a".
  ProvisionState dep_absent;
  dep_absent.Dependencies["a"] = nullptr;
  // Null list elements are written as zero-length records, 22 00 for Nodes and 2a 00 for
  // Endpoints, which keeps the element count.
  ClusterState holes;
  holes.Nodes.push_back(nullptr);
  holes.Endpoints.push_back(nullptr);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* hex;
  };
  // Embedded records are written even when empty, while empty strings and an absent Instance are
  // left out. An empty NodeState thus gives 0a 00 for field 1, then 12 04 for field 2, whose four
  // bytes are two more empty records, fields 1 and 5.
  const Case cases[] = {
      {"empty StateMeta", Enc(StateMeta{}), ""},
      {"StateMeta", Enc(StateMeta{.Actual = "a", .UID = "u"}), "0a 01 61 12 01 75"},
      {"empty StateStatus", Enc(StateStatus{}), "0a 00"},
      {"empty InstanceState", Enc(InstanceState{}), "0a 00 12 02 0a 00"},
      {"empty ClusterState", Enc(ClusterState{}), "0a 00 12 02 0a 00"},
      {"empty EndpointState", Enc(EndpointState{}), "0a 00 12 02 0a 00"},
      {"empty DependencyState", Enc(DependencyState{}), "0a 00 12 02 0a 00"},
      {"empty NodeState", Enc(NodeState{}), "0a 00 12 04 0a 00 2a 00"},
      {"empty ProvisionState", Enc(ProvisionState{}), "22 02 0a 00"},
      {"dependency without value", Enc(dep_absent), "22 02 0a 00 32 03 0a 01 61"},
      {"absent list elements", Enc(holes), "0a 00 12 02 0a 00 22 00 2a 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, Hex(c.hex)) << c.name;

  EXPECT_EQ(Dec<ProvisionState>("22 02 0a 00 32 03 0a 01 61"), dep_absent);
  // An entry of length zero has neither key nor value; it is still stored, under the empty key
  // with an absent value.
  auto keyless = Dec<ProvisionState>("32 00");
  EXPECT_FALSE(At(keyless.Dependencies, "").has_value());
  auto filled = Dec<ClusterState>("0a 00 12 02 0a 00 22 00 2a 00");
  // Fatal, because the next lines index the lists.
  ASSERT_EQ(filled.Nodes.size(), 1u);
  // The zero-length element comes back as a present, empty record. Unlike a null map value, a null
  // list element therefore does not survive the wire form.
  EXPECT_EQ(filled.Nodes[0], Box(NodeState{}));
  EXPECT_EQ(filled.Endpoints[0], Box(EndpointState{}));
}

TEST_F(StateTest, DecodingMerges) {
  // A repeated status merges into one record.
  auto s = Dec<State>("22 05 0a 03 0a 01 70 22 05 0a 03 12 01 72");
  // The first status carries only the phase "p" and the second only the reason "r". Both are kept
  // only if the second is decoded into the record that the first one created.
  ASSERT_TRUE(s.Status.has_value());
  EXPECT_EQ(s.Status->GetPhase(), "p");
  EXPECT_EQ(s.Status->GetReason(), "r");
  // Two entries under one key: the later value replaces the earlier, unmerged.
  auto p = Dec<ProvisionState>("32 08 0a 01 61 12 03 1a 01 78 32 0a 0a 01 61 12 05 0a 03 0a 01 79");
  auto& a = At(p.Dependencies, "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->GetActual(), "y");
  // The first entry set only Namespace, to "x" (1a 01 78). An empty Namespace here shows that the
  // second value started from a new record.
  EXPECT_EQ(a->GetNamespace(), "");
  // Unknown fields are dropped.
  EXPECT_EQ(Enc(Dec<StateMeta>("18 01 0a 01 61")), Hex("0a 01 61"));
}

TEST_F(StateTest, DecodingErrors) {
  using Decode = std::function<Status(std::span<const std::uint8_t>)>;
  // Turns a message type into a decode function. The argument serves only for its type: the inner
  // lambda captures nothing and decodes into a new message on each call.
  auto as = [](auto tag) -> Decode {
    return [](std::span<const std::uint8_t> b) -> Status {
      decltype(tag) m;
      return m.Unmarshal(b);
    };
  };
  struct Case {
    std::string_view input, want;
    Decode decode;
  };
  // A tag byte is the field number times 8 plus the wire type. 18 is field 3 as a varint, where
  // these records expect a length-delimited value, and 0c is field 1 with an end-group mark. In
  // the "unexpected EOF" case the map entry is 3 bytes long, but its unknown field claims 5. Those
  // bytes exist in the input, so the error depends on checking against the entry's end and not the
  // buffer's.
  const Case cases[] = {
      {"0c", "proto: StateList: wiretype end group for non-group", as(StateList{})},
      {"00", "proto: State: illegal tag 0 (wire type 0)", as(State{})},
      {"18 00", "proto: wrong wireType = 0 for field Provision", as(State{})},
      {"20 00", "proto: wrong wireType = 0 for field ProvisionStatus", as(ProvisionState{})},
      {"30 00", "proto: wrong wireType = 0 for field Dependencies", as(ProvisionState{})},
      {"18 00", "proto: wrong wireType = 0 for field Clusters", as(InstanceState{})},
      {"18 00", "proto: wrong wireType = 0 for field Namespace", as(DependencyState{})},
      {"28 00", "proto: wrong wireType = 0 for field Endpoints", as(ClusterState{})},
      {"10 00", "proto: wrong wireType = 0 for field NodeStatus", as(NodeState{})},
      {"18 00", "proto: wrong wireType = 0 for field Name", as(EndpointState{})},
      {"08 00", "proto: wrong wireType = 0 for field CommonStatus", as(StateStatus{})},
      {"10 00", "proto: wrong wireType = 0 for field UID", as(StateMeta{})},
      {"0c", "proto: StateMeta: wiretype end group for non-group", as(StateMeta{})},
      // A nested decoder's error is passed on unchanged.
      {"12 02 10 00", "proto: wrong wireType = 0 for field PodPhase", as(NodeState{})},
      {"32 03 1a 05 61 62 63 64 65", "unexpected EOF", as(ProvisionState{})},
      {"3e", "proto: illegal wireType 6", as(StateMeta{})},
  };
  for (const auto& c : cases) {
    auto st = c.decode(Hex(c.input));
    // Fatal, since the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(st.has_value()) << c.input;
    EXPECT_EQ(st.error().What(), c.want) << c.input;
  }
  StateMeta m;
  // Eleven bytes with the continuation bit set: a 64-bit varint takes at most ten, so the tag
  // overflows.
  auto st = m.Unmarshal(Hex("ff ff ff ff ff ff ff ff ff ff ff"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrIntegerOverflowState()));
  // Overflow errors of the state and provision decoders must stay distinct values, or callers
  // could not tell them apart with Is.
  EXPECT_FALSE(st.error().Is(ErrIntegerOverflowProvision()));
  // The group opens with 0b, holds the varint field 10 01 and closes with 0c, so the skipped
  // length is 4, both marks included. A closing mark with no open group is an error.
  EXPECT_EQ(*skipState(Hex("0b 10 01 0c")), 4);
  EXPECT_TRUE(skipState(Hex("0c")).error().Is(ErrUnexpectedGroupEndState()));
}

TEST_F(StateTest, TextForms) {
  NodeState node;
  // Two ports are needed because the expected text differs by position: the first prints as
  // ProtoPort{...}, the second as &ProtoPort{...}.
  node.NodeStatus.Ports.push_back(Box(ProtoPort{.Name = "a", .Port = 1}));
  node.NodeStatus.Ports.push_back(Box(ProtoPort{.Name = "b", .Port = 2}));
  ProvisionState ps;
  ps.Name = "p";
  // Keys go in as b, then a, while the expected text lists a first: entries print in key order,
  // and a null value prints as nil.
  ps.Dependencies["b"] = nullptr;
  ps.Dependencies["a"] = Box(DependencyState{.Namespace = "ns"});
  InstanceState inst;
  inst.Clusters.push_back(nullptr);
  StateList list;
  list.Items.emplace_back();
  // Text of an empty embedded StateMeta, shared by the expected strings of the records that
  // contain one.
  constexpr std::string_view kMeta = "StateMeta:StateMeta{Actual:,UID:,},";

  // In the fmt::format strings, doubled braces stand for one literal brace and the single {} takes
  // kMeta, so "{{{}" becomes an opening brace followed by kMeta. The first two entries are plain
  // strings and use single braces.
  const std::pair<std::string, std::string> exact[] = {
      {StateStatus{}.String(), "&StateStatus{CommonStatus:{ },}"},
      {StateMeta{.Actual = "a", .UID = "u"}.String(), "&StateMeta{Actual:a,UID:u,}"},
      {node.String(),
       fmt::format("&NodeState{{{}NodeStatus:{{{{ }}  false  {{ }} [ProtoPort{{Name:a,Protocol:,"
                   "Port:1,}} &ProtoPort{{Name:b,Protocol:,Port:2,}}]}},}}",
                   kMeta)},
      {ps.String(),
       fmt::format("&ProvisionState{{Name:p,Namespace:,UID:,ProvisionStatus:{{{{ }} false }},"
                   "Instance:nil,Dependencies:map[string]*DependencyState{{a: &DependencyState{{{}"
                   "ProvisionStatus:{{{{ }} false }},Namespace:ns,}},b: nil,}},}}",
                   kMeta)},
      {inst.String(),
       fmt::format("&InstanceState{{{}InstanceStatus:{{{{ }}}},Clusters:[]*ClusterState{{nil,}},}}",
                   kMeta)},
      {ClusterState{}.String(),
       fmt::format("&ClusterState{{{}ClusterStatus:{{{{ }}}},Name:,Nodes:[]*NodeState{{}},"
                   "Endpoints:[]*EndpointState{{}},}}",
                   kMeta)},
      {EndpointState{}.String(),
       fmt::format("&EndpointState{{{}EndpointStatus:{{{{ }} [] [] []}},Name:,}}", kMeta)},
  };
  for (const auto& [got, want] : exact) EXPECT_EQ(got, want);

  // Matched as fragments, so that the text of ObjectMeta is not pinned here.
  const std::pair<std::string, std::string_view> parts[] = {
      {State{}.String(), "&State{TypeMeta:{ },ObjectMeta:{"},
      {State{}.String(), "Provision:nil,Status:nil,}"},
      {list.String(), "Items:[]State{State{TypeMeta:{ },"},
  };
  for (const auto& [got, want] : parts) EXPECT_NE(got.find(want), std::string::npos) << got;
}

TEST_F(StateTest, JsonForms) {
  State s;
  ASSERT_TRUE(s.UnmarshalJSON(kState).has_value());
  // Compares the exact text, so field order and the nulls in lists and maps must all survive
  // decoding and encoding.
  EXPECT_EQ(Json(s), kState);
  const auto& inst = *s.Provision->Instance;
  // JSON keeps a null list element absent, whereas the wire form turns it into an empty record.
  EXPECT_FALSE(inst.Clusters[0].has_value());
  const auto& east = *inst.Clusters[1];
  EXPECT_EQ(east.Nodes[0]->GetFQDN(), "n.example");
  EXPECT_FALSE(east.Nodes[0]->GetPorts()[1].has_value());
  EXPECT_EQ(east.Endpoints[0]->GetBackends()[0]->Node, "n");
  EXPECT_EQ(s.Provision->GetProgress(), "2/2");
  EXPECT_FALSE(At(s.Provision->Dependencies, "d").has_value());
  EXPECT_EQ(At(s.Provision->Dependencies, "db")->GetPhase(), "wait");

  StateList list;
  EXPECT_EQ(Json(list), R"({"metadata":{},"items":null})");
  // Ensure makes the list present but empty, which changes its JSON from null to [].
  list.Items.Ensure();
  EXPECT_EQ(Json(list), R"({"metadata":{},"items":[]})");
  EXPECT_EQ(Json(ProvisionState{}), "{}");
  EXPECT_EQ(Json(NodeState{}), "{}");
}

TEST_F(StateTest, DeepCopySharesNothing) {
  State s;
  ASSERT_TRUE(s.UnmarshalJSON(kState).has_value());
  auto copy = s.DeepCopy();
  ASSERT_TRUE(copy.has_value());
  // Equality is checked before the edits below, which change the copy at each depth: list
  // elements, map values, a new map key, the status and the metadata.
  EXPECT_EQ(*copy, s);
  EXPECT_FALSE(At(copy->Provision->Dependencies, "d").has_value());
  auto& east = *copy->Provision->Instance->Clusters[1];
  east.Nodes[0]->NodeStatus.Ports[0]->Port = 8080;
  east.Endpoints[0]->EndpointStatus.Addresses[0]->IP = "changed";
  east.Name = "west";
  At(copy->Provision->Dependencies, "db")->Namespace = "changed";
  copy->Provision->Dependencies["new"] = nullptr;
  copy->Status->CommonStatus.Reason = "changed";
  copy->ObjectMeta.Name = "changed";
  // The original must still give the input text. Any pointer, list or map shared with the copy
  // would show one of the edits.
  EXPECT_EQ(Json(s), kState);

  StateList list;
  list.Items.push_back(s);
  auto list_copy = list.DeepCopyObject();
  // Here the original changes instead, and the copied list must keep its own Provision.
  list.Items[0].Provision.reset();
  EXPECT_EQ(Json(dynamic_cast<StateList&>(*list_copy).Items[0]), kState);
  EXPECT_EQ(DeepCopyObject(Box<State>()), nullptr);
  // Copying an absent State gives a result that tests false yet still names State as its type,
  // unlike DeepCopyObject, which returns a plain null.
  auto none = DeepCopyClientObject(Box<State>());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.type, std::type_index(typeid(State)));
}

TEST_F(StateTest, ObjectContract) {
  State s;
  Object& obj = s;
  // The first call creates the missing Status and later calls return the same record. Merely
  // asking for it therefore changes the output: "status":{} appears in the JSON below.
  auto& first = obj.CommonStatus();
  ASSERT_TRUE(s.Status.has_value());
  EXPECT_EQ(&first, &obj.CommonStatus());
  EXPECT_EQ(Json(s), R"({"metadata":{"creationTimestamp":null},"status":{}})");
  first.Phase = "error";
  first.Reason = "boom";
  EXPECT_EQ(s.Status->GetPhase(), "error");
  auto bytes = Enc(s);
  // Status is written last: 22 0f is field 4 with 15 bytes, 0a 0d the inner record with 13, then
  // "error" (5 bytes) and "boom" (4 bytes). Only this tail is compared, which leaves the metadata
  // bytes before it open.
  const auto tail = Hex("22 0f 0a 0d 0a 05 65 72 72 6f 72 12 04 62 6f 6f 6d");
  // Guards the iterator arithmetic below, which would start before the buffer if the encoding were
  // shorter than the tail.
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - tail.size(), bytes.end()), tail);
  obj.SetName("s1");
  auto copy = s.DeepCopyClientObject();
  ASSERT_TRUE(copy);
  EXPECT_EQ(dynamic_cast<kube::ClientObject&>(*copy.object).GetName(), "s1");
  // The index is the position among the file's top-level messages, counted from 0: StateList is 0,
  // State 1 and StateMeta 9. The nested DependenciesEntry does not count.
  EXPECT_EQ(State{}.Descriptor().index, std::vector<int>{1});
  EXPECT_EQ(StateMeta{}.Descriptor().index, std::vector<int>{9});
}

TEST_F(StateTest, Registration) {
  std::vector<std::string> names;
  // The registry is global and also holds other files' events. Collecting starts at StateList and
  // stops after the next file event, whose name is added first, so "state.proto" closes the list.
  bool in_file = false;
  for (const auto& e : proto::GlobalRegistry().Events()) {
    if (e.name == "corvane.service.v1.StateList") in_file = true;
    if (!in_file) continue;
    names.push_back(e.name);
    if (e.kind == proto::Registry::Event::kFile) break;
  }
  // Order matters: the map entry comes right after the record that owns it, and the file follows
  // its messages.
  const std::vector<std::string> want = {
      "corvane.service.v1.StateList",      "corvane.service.v1.State",
      "corvane.service.v1.ProvisionState", "corvane.service.v1.ProvisionState.DependenciesEntry",
      "corvane.service.v1.InstanceState",  "corvane.service.v1.DependencyState",
      "corvane.service.v1.ClusterState",   "corvane.service.v1.NodeState",
      "corvane.service.v1.EndpointState",  "corvane.service.v1.StateStatus",
      "corvane.service.v1.StateMeta",      "state.proto",
  };
  EXPECT_EQ(names, want);
  auto* m = proto::GlobalRegistry().FindMap("corvane.service.v1.ProvisionState.DependenciesEntry");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, std::type_index(typeid(proto::Map<Box<DependencyState>>)));

  // provision.proto registers before state.proto, which comes last.
  std::vector<std::string> files;
  for (const auto& e : proto::GlobalRegistry().Events()) {
    if (e.kind == proto::Registry::Event::kFile) files.push_back(e.name);
  }
  auto pos = [&](std::string_view f) { return std::find(files.begin(), files.end(), f); };
  // A missing state.proto would yield end(), which sorts after any found position and would let
  // the next check pass. The other two files need no such check, as end() on the left makes the
  // comparison fail.
  ASSERT_NE(pos("state.proto"), files.end());
  EXPECT_LT(pos("provision.proto"), pos("state.proto"));
  EXPECT_LT(pos("node.proto"), pos("provision.proto"));

  kube::Scheme scheme;
  // One call registers the Provision kinds as well as the State kinds, under the same group and
  // version.
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  for (const char* kind : {"State", "StateList", "Provision", "ProvisionList"}) {
    EXPECT_TRUE(scheme.Recognizes(SchemeGroupVersion().WithKind(kind))) << kind;
  }
  auto kinds = scheme.KindsFor<StateList>();
  ASSERT_TRUE(kinds.has_value());
  // The type must map to exactly one kind; a second registration under another name would fail
  // here.
  EXPECT_EQ(*kinds,
            std::vector<kube::GroupVersionKind>{SchemeGroupVersion().WithKind("StateList")});
}

}  // namespace
}  // namespace trelvix::apis::service::v1
