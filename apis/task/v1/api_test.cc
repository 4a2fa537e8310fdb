/*
 * Checks the task.v1 messages in their text, binary and JSON forms, then has libprotobuf confirm
 * the binary form and the descriptor independently. Literal expectations come first, and the
 * TaskOracle fixture then parses the encoded bytes with libprotobuf and compares its own
 * deterministic encoding with them. Encoding goes mostly through XXX_Marshal() and decoding
 * through XXX_Unmarshal(), with merge, discard and registration covered as well. The tests call
 * Init() before they use a message, directly or through the fixture. Absent list elements and
 * absent map values get separate cases, since the forms treat them differently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apis/service/v1/test_util.h"
#include "apis/task/v1/api.pb.h"
#include "apis/task/v1/register.h"
#include "platform/base/nlohmann_json.h"
#include "platform/proto/testing/oracle.h"

namespace trelvix::apis::task::v1 {
namespace {

namespace pb = google::protobuf;
using proto::Box;
using service::v1::testing::Hex;

// Encodes through XXX_Marshal() into an empty buffer and checks the length against XXX_Size(). A
// failed encoding is recorded and gives an empty vector, so the caller goes on to compare and
// fails there too.
template <class M>
std::vector<std::uint8_t> Wire(const M& m) {
  auto b = m.XXX_Marshal({}, false);
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(b ? b->size() : 0, m.XXX_Size());
  return b.value_or(std::vector<std::uint8_t>{});
}

// Parses the produced text again, so comparisons ignore key order and spacing. If encoding fails,
// the result is a JSON null after the recorded failure.
template <class M>
nlohmann::json Json(const M& m) {
  auto j = m.MarshalJSON();
  EXPECT_TRUE(j.has_value());
  return nlohmann::json::parse(j.value_or("null"));
}

// Leaves the labels and annotations absent, so they add nothing to the encoded or JSON forms.
Metadata Meta(std::string name) {
  Metadata m;
  m.Name = std::move(name);
  return m;
}

TEST(TaskText, Forms) {
  Init();
  Node node;
  node.Metadata = Meta("n1");
  // Inserted out of order to show that the printer sorts the keys.
  node.Metadata.Labels["b"] = "2";
  node.Metadata.Labels["a"] = "1";

  GetServiceHealthRequest health;
  health.CachedOperation.Cached = true;

  Service svc;
  // An absent map value prints as nil and still keeps its key in the output.
  svc.Endpoints["web"] = nullptr;
  // emplace() creates the Endpoints record in the box, and the next line relies on it being there
  // when it uses the arrow.
  svc.Endpoints["Api"].emplace().Targets.push_back(nullptr);
  svc.Endpoints["Api"]->Targets.push_back(Box(Endpoint{.Fqdn = "a.example", .Ip = "10.0.0.1"}));

  Node with_endpoint;
  // The table below compares just the tail of this text, from the comma before Endpoint. Were that
  // marker missing, substr() would throw and the test would fail.
  with_endpoint.Endpoint = Box(Endpoint{.Fqdn = "n.example"});

  SetupServiceRequest setup;
  // Clusters and nodes are lists of records held by value, so their elements print without an
  // ampersand and cannot be nil.
  setup.Clusters.emplace_back().Metadata = Meta("c1");
  setup.Nodes.emplace_back();

  InitServiceResponse data;
  // Sorting is by byte value, which puts the capital Z before a.
  data.Data["z"] = "last";
  data.Data["Z"] = "upper";
  data.Data["a"] = "first";

  // The ampersand marks the outermost message and boxed ones. A record held by value prints its
  // bare name, as in Metadata:Metadata{...}, and an absent box prints nil.
  const std::pair<std::string, std::string_view> exact[] = {
      {node.String(),
       "&Node{Metadata:Metadata{Name:n1,Namespace:,Uid:,Labels:map[string]string{a: 1,b: 2,},"
       "Annotations:map[string]string{},},Endpoint:nil,}"},
      {CachedOperation{.Cached = true}.String(), "&CachedOperation{Cached:true,}"},
      {health.String(),
       "&GetServiceHealthRequest{CachedOperation:CachedOperation{Cached:true,},"
       "Service:Service{Metadata:Metadata{Name:,Namespace:,Uid:,Labels:map[string]string{},"
       "Annotations:map[string]string{},},Endpoints:map[string]*Endpoints{},},}"},
      {svc.String(),
       "&Service{Metadata:Metadata{Name:,Namespace:,Uid:,Labels:map[string]string{},"
       "Annotations:map[string]string{},},Endpoints:map[string]*Endpoints{Api: "
       "&Endpoints{Targets:[]*Endpoint{nil,&Endpoint{Fqdn:a.example,Ip:10.0.0.1,},},},"
       "web: nil,},}"},
      {with_endpoint.String().substr(with_endpoint.String().find(",Endpoint:")),
       ",Endpoint:&Endpoint{Fqdn:n.example,Ip:,},}"},
      {data.String(), "&InitServiceResponse{Data:map[string]string{Z: upper,a: first,z: last,},}"},
      {VersionResponse{.Version = "1", .HandlerName = "h"}.String(),
       "&VersionResponse{Version:1,HandlerName:h,HandlerVersion:,HandlerProcedureType:,}"},
      {ServiceDefinition{.Version = "2"}.String(),
       "&ServiceDefinition{Metadata:Metadata{Name:,Namespace:,Uid:,Labels:map[string]string{},"
       "Annotations:map[string]string{},},Version:2,}"},
      {proto::String(Box<Node>()), "nil"},
      {proto::String(Box<VersionRequest>()), "nil"},
  };
  for (const auto& [got, want] : exact) EXPECT_EQ(got, want);

  RebootServiceRequest reboot;
  reboot.Service = Meta("s");
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // field named Service holds plain Metadata here, not a Service.
  EXPECT_EQ(reboot.String().rfind("&RebootServiceRequest{Service:Metadata{Name:s,", 0), 0u)
      << reboot.String();
  const std::string st = setup.String();
  EXPECT_NE(st.find(",Clusters:[]Cluster{Cluster{Metadata:Metadata{Name:c1,"), std::string::npos)
      << st;
  EXPECT_NE(st.find("},},Nodes:[]Node{Node{Metadata:Metadata{Name:,"), std::string::npos) << st;
  // The last node was added empty, so the text must end with its nil endpoint and the closing
  // braces of node, list and request.
  EXPECT_TRUE(st.ends_with("Endpoint:nil,},},}")) << st;

  // The messages without fields print their name and empty braces.
  const std::pair<std::string, std::string_view> empty[] = {
      {VersionRequest{}.String(), "VersionRequest"},
      {SetupServiceResponse{}.String(), "SetupServiceResponse"},
      {EvictServiceResponse{}.String(), "EvictServiceResponse"},
      {RemovedServiceResponse{}.String(), "RemovedServiceResponse"},
      {InitNodeResponse{}.String(), "InitNodeResponse"},
      {SetupNodeResponse{}.String(), "SetupNodeResponse"},
      {EvictNodeResponse{}.String(), "EvictNodeResponse"},
      {RemovedNodeResponse{}.String(), "RemovedNodeResponse"},
      {GetServiceHealthResponse{}.String(), "GetServiceHealthResponse"},
      {GetClusterHealthResponse{}.String(), "GetClusterHealthResponse"},
      {GetNodeHealthResponse{}.String(), "GetNodeHealthResponse"},
      {RebootServiceResponse{}.String(), "RebootServiceResponse"},
      {RebootClusterResponse{}.String(), "RebootClusterResponse"},
      {RebootNodeResponse{}.String(), "RebootNodeResponse"},
  };
  for (const auto& [got, name] : empty) EXPECT_EQ(got, "&" + std::string(name) + "{}");

  // An absent and an empty map print alike.
  InitServiceResponse present;
  present.Data.Ensure();
  EXPECT_EQ(present.String(), InitServiceResponse{}.String());
}

TEST(TaskWire, GoldenEncodings) {
  Init();
  InitServiceResponse empty_entry;
  // Both halves of the entry are written, giving 0a 00 and 12 00 in a four-byte entry.
  empty_entry.Data[""] = "";
  Cluster absent_value;
  // An absent value leaves the key alone in a three-byte entry. The present but empty one below
  // adds 12 00, which makes it five, so the two stay distinguishable in the bytes.
  absent_value.Endpoints["e"] = nullptr;
  Cluster empty_value;
  empty_value.Endpoints["e"].emplace();
  Node with_endpoint;
  // Ip is field 2 of the endpoint, hence 12 01 31 inside the endpoint's own 12 03.
  with_endpoint.Endpoint = Box(Endpoint{.Ip = "1"});
  RebootClusterRequest reboot;
  reboot.Cluster.Uid = "u";

  // Records held by value are written even when empty and nest: 0a 02 0a 00 is an empty definition
  // that contains empty metadata. Absent lists and a false flag write nothing, so an empty
  // SetupServiceRequest ends after its service.
  const std::pair<std::vector<std::uint8_t>, std::string_view> cases[] = {
      {Wire(InitServiceRequest{}), "0a 02 0a 00 12 02 0a 00"},
      {Wire(Node{}), "0a 00"},
      {Wire(VersionRequest{}), ""},
      {Wire(RebootNodeResponse{}), ""},
      {Wire(CachedOperation{}), ""},
      {Wire(CachedOperation{.Cached = true}), "08 01"},
      {Wire(GetServiceHealthRequest{}), "0a 00 12 02 0a 00"},
      {Wire(SetupServiceRequest{}), "0a 02 0a 00 12 02 0a 00"},
      {Wire(RebootClusterRequest{}), "0a 00 12 00"},
      {Wire(reboot), "0a 00 12 03 1a 01 75"},
      // Key and string value are written also when empty.
      {Wire(empty_entry), "0a 04 0a 00 12 00"},
      {Wire(absent_value), "0a 00 12 03 0a 01 65"},
      {Wire(empty_value), "0a 00 12 05 0a 01 65 12 00"},
      {Wire(with_endpoint), "0a 00 12 03 12 01 31"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, Hex(want)) << want;

  // XXX_Marshal appends to what the buffer holds.
  auto appended = CachedOperation{.Cached = true}.XXX_Marshal({0xaa}, false);
  ASSERT_TRUE(appended.has_value());
  EXPECT_EQ(*appended, Hex("aa 08 01"));
}

TEST(TaskWire, DecodingMergesAndFails) {
  Init();
  SetupServiceRequest req;
  // Field 3 is a cluster whose metadata has the name a, and the two 22 00 are empty nodes.
  ASSERT_TRUE(req.XXX_Unmarshal(Hex("1a 05 0a 03 0a 01 61 22 00 22 00")).has_value());
  ASSERT_EQ(req.Clusters.size(), 1u);
  EXPECT_EQ(req.Clusters[0].Metadata.Name, "a");
  EXPECT_EQ(req.Nodes.size(), 2u);
  // A second decode merges: lists append.
  ASSERT_TRUE(req.XXX_Unmarshal(Hex("22 00")).has_value());
  EXPECT_EQ(req.Nodes.size(), 3u);

  // The first input promises five bytes and has two, the second gives field 1 as a varint, and the
  // third closes a group that was not opened.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"0a 05 0a 01", "unexpected EOF"},
      {"08 01", "proto: wrong wireType = 0 for field Definition"},
      {"0c", "proto: InitServiceRequest: wiretype end group for non-group"},
  };
  for (const auto& [in, want] : failures) {
    // A fresh message per input keeps a partly decoded one from reaching the next case.
    InitServiceRequest m;
    auto st = m.XXX_Unmarshal(Hex(in));
    ASSERT_FALSE(st.has_value()) << in;
    EXPECT_EQ(st.error().What(), want) << in;
  }

  Metadata meta;
  meta.Name = "kept";
  // The namespace n is read before the uid claims five bytes that do not exist. A failed decode is
  // not rolled back: fields read so far stay set, and the name from before the call is untouched.
  ASSERT_FALSE(meta.XXX_Unmarshal(Hex("12 01 6e 1a 05")).has_value());
  EXPECT_EQ(meta.Name, "kept");
  EXPECT_EQ(meta.Namespace, "n");

  // Reset empties every field, by-value records included.
  InitNodeRequest full;
  full.Definition.Version = "1";
  full.Node.Endpoint = Box(Endpoint{});
  // Naming the key is enough to create the entry, with an absent value, so the map is present
  // before the reset.
  full.Cluster.Endpoints["x"];
  full.Reset();
  EXPECT_EQ(full, InitNodeRequest{});
  // The map has to be absent again after the reset, not merely without entries.
  EXPECT_TRUE(full.Cluster.Endpoints.IsNil());
}

TEST(TaskJson, Forms) {
  Init();
  RebootServiceRequest reboot;
  reboot.Service = Meta("s");
  // The labels map has to show up inside the service object, next to the name.
  reboot.Service.Labels["k"] = "v";
  EXPECT_EQ(Json(reboot), nlohmann::json::parse(R"({"service":{"name":"s","labels":{"k":"v"}}})"));

  // Snake-case keys, the capital V of the definition's version, always-written records and
  // lists, inline metadata and cache flag.
  EXPECT_EQ(Json(VersionResponse{.HandlerName = "h", .HandlerProcedureType = "t"}),
            nlohmann::json::parse(R"({"handler_name":"h","handler_procedure_type":"t"})"));
  SetupServiceRequest setup;
  setup.Definition.Version = "2";
  // The definition's metadata is inlined, so the uid stands beside Version in the output and not
  // under a metadata key.
  setup.Definition.Metadata.Uid = "u";
  // A present empty list must be written as [], which Ensure() sets up without adding an element.
  setup.Clusters.Ensure();
  setup.Nodes.emplace_back().Metadata.Namespace = "ns";
  EXPECT_EQ(Json(setup), nlohmann::json::parse(R"({"definition":{"uid":"u","Version":"2"},
      "service":{},"clusters":[],"nodes":[{"namespace":"ns"}]})"));
  // Both list keys have to be there even when the lists are absent, so neither is left out for
  // being empty.
  auto absent_lists = Json(SetupServiceRequest{});
  EXPECT_TRUE(absent_lists.contains("clusters"));
  EXPECT_TRUE(absent_lists.contains("nodes"));

  GetNodeHealthRequest health;
  // The cache flag is inlined at the top level as cached, and it is left out when false, as the
  // count of 0 further down shows.
  health.CachedOperation.Cached = true;
  auto hj = Json(health);
  EXPECT_EQ(hj["cached"], true);
  EXPECT_EQ(hj["node"], nlohmann::json::object());
  EXPECT_EQ(Json(GetNodeHealthRequest{}).count("cached"), 0u);

  // Reading back gives the same value, null elements and map values staying absent.
  const std::string in =
      R"({"name":"svc","endpoints":{"a":null,"b":{"targets":[null,{"fqdn":"f","ip":"i"}]}}})";
  Service svc;
  ASSERT_TRUE(svc.UnmarshalJSON(in).has_value());
  EXPECT_EQ(svc.Metadata.Name, "svc");
  // find() is used because the subscript operator would add a missing key and hide the mistake.
  EXPECT_FALSE(svc.Endpoints.find("a")->second.has_value());
  ASSERT_EQ(svc.Endpoints.find("b")->second->Targets.size(), 2u);
  EXPECT_FALSE(svc.Endpoints.find("b")->second->Targets[0].has_value());
  Service back;
  // A second trip through JSON must give an equal value, nulls included.
  ASSERT_TRUE(back.UnmarshalJSON(*svc.MarshalJSON()).has_value());
  EXPECT_EQ(back, svc);
  EXPECT_EQ(Json(svc), nlohmann::json::parse(in));
}

// libprotobuf reads our registered descriptor and our bytes.
class TaskOracle : public ::testing::Test {
 protected:
  // Init() has to come before the oracle is built, because the oracle works from the registered
  // descriptor. A fatal failure here keeps the test body from running, so the tests may use
  // oracle_ and file_ without checking them.
  void SetUp() override {
    Init();
    oracle_ = std::make_unique<proto::testing::Oracle>();
    ASSERT_TRUE(oracle_->ok());
    file_ = oracle_->File("api.proto");
    ASSERT_NE(file_, nullptr);
  }

  // Takes the short message name and adds the package that the descriptor declares.
  std::unique_ptr<pb::Message> Decode(const std::string& name, const std::vector<std::uint8_t>& b) {
    return oracle_->Parse("corvane.task.service.v1." + name, b);
  }

  // Returns libprotobuf's repeatable encoding as a byte vector, ready to be compared with the
  // output of Wire().
  static std::vector<std::uint8_t> Deterministic(const pb::Message& m) {
    std::string s = proto::testing::Oracle::Deterministic(m);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }

  std::unique_ptr<proto::testing::Oracle> oracle_;
  // Borrowed: libprotobuf descriptors belong to their pool, so this pointer is not deleted here.
  const pb::FileDescriptor* file_ = nullptr;
};

TEST_F(TaskOracle, DescriptorDeclaresTheMessagesAndTheService) {
  EXPECT_EQ(file_->name(), "api.proto");
  EXPECT_EQ(file_->package(), "corvane.task.service.v1");
  EXPECT_EQ(file_->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  // With 38 messages the valid indices run from 0 to 37, and the checks below take the first, one
  // in the middle and the last.
  ASSERT_EQ(file_->message_type_count(), 38);
  EXPECT_EQ(file_->message_type(0)->name(), "VersionRequest");
  EXPECT_EQ(file_->message_type(30)->name(), "Metadata");
  EXPECT_EQ(file_->message_type(37)->name(), "CachedOperation");

  const pb::Descriptor* meta = file_->message_type(30);
  ASSERT_EQ(meta->nested_type_count(), 2);
  // The descriptor lists LabelsEntry before AnnotationsEntry, while the registry lists them the
  // other way round. Both orders are fixed by tests.
  EXPECT_EQ(meta->nested_type(0)->name(), "LabelsEntry");
  EXPECT_EQ(meta->nested_type(1)->name(), "AnnotationsEntry");
  EXPECT_TRUE(meta->nested_type(0)->options().map_entry());
  const pb::FieldDescriptor* eps =
      file_->FindMessageTypeByName("Service")->FindFieldByName("endpoints");
  // Checked fatally, because the calls on the map value below make sense for a map field alone.
  ASSERT_TRUE(eps->is_map());
  EXPECT_EQ(eps->message_type()->full_name(), "corvane.task.service.v1.Service.EndpointsEntry");
  EXPECT_EQ(eps->message_type()->map_value()->message_type()->full_name(),
            "corvane.task.service.v1.Endpoints");

  // The protobuf JSON names of the descriptor, not the keys of our JSON form.
  const pb::Descriptor* version = file_->message_type(1);
  // The descriptor says handlerName where MarshalJSON() writes handler_name, so libprotobuf's JSON
  // and ours use different keys for this field.
  EXPECT_EQ(version->FindFieldByNumber(2)->json_name(), "handlerName");
  EXPECT_EQ(version->FindFieldByNumber(4)->json_name(), "handlerProcedureType");
  EXPECT_EQ(file_->FindMessageTypeByName("ServiceDefinition")->FindFieldByNumber(2)->name(),
            "Version");

  ASSERT_EQ(file_->service_count(), 1);
  const pb::ServiceDescriptor* svc = file_->service(0);
  EXPECT_EQ(svc->full_name(), kEventTaskService);
  // The order is that of the descriptor's methods. The request and response type names are built
  // from these names, so InitNode must take InitNodeRequest and return InitNodeResponse.
  const char* ops[] = {"Version",        "InitService",      "SetupService",     "EvictService",
                       "RemovedService", "InitNode",         "SetupNode",        "EvictNode",
                       "RemovedNode",    "GetServiceHealth", "GetClusterHealth", "GetNodeHealth",
                       "RebootService",  "RebootCluster",    "RebootNode"};
  // The count is fixed before the loop, which indexes both the method list and ops up to 14.
  ASSERT_EQ(svc->method_count(), 15);
  for (int i = 0; i < 15; ++i) {
    const pb::MethodDescriptor* m = svc->method(i);
    EXPECT_EQ(m->name(), ops[i]);
    EXPECT_EQ(m->input_type()->full_name(),
              std::string("corvane.task.service.v1.") + ops[i] + "Request");
    EXPECT_EQ(m->output_type()->full_name(),
              std::string("corvane.task.service.v1.") + ops[i] + "Response");
    EXPECT_FALSE(m->client_streaming());
    EXPECT_FALSE(m->server_streaming());
  }
}

TEST_F(TaskOracle, DecodesOurEncodingsToTheSameValues) {
  SetupServiceRequest req;
  req.Definition.Metadata = Meta("def");
  req.Definition.Version = "1.2";
  // Added out of order, with an empty value for z, so the comparison of bytes also covers key
  // sorting and empty map values.
  req.Service.Metadata.Annotations["z"] = "";
  req.Service.Metadata.Annotations["a"] = "x";
  req.Service.Endpoints["web"].emplace().Targets.push_back(
      Box(Endpoint{.Fqdn = "w.example", .Ip = "10.1.1.1"}));
  req.Clusters.emplace_back().Metadata.Uid = "c-uid";
  // An empty cluster must still count as an element, which the size of 2 below confirms.
  req.Clusters.emplace_back();
  req.Nodes.emplace_back().Endpoint = Box(Endpoint{.Fqdn = "n1.example"});

  auto bytes = Wire(req);
  auto m = Decode("SetupServiceRequest", bytes);
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  const pb::Message& def = r->GetMessage(*m, d->FindFieldByName("definition"));
  // Values are read by reflection through field names, since no generated libprotobuf class is
  // used here.
  EXPECT_EQ(def.GetReflection()->GetString(def, def.GetDescriptor()->FindFieldByName("Version")),
            "1.2");
  EXPECT_EQ(r->FieldSize(*m, d->FindFieldByName("clusters")), 2);
  const pb::Message& node = r->GetRepeatedMessage(*m, d->FindFieldByName("nodes"), 0);
  // Presence is asked of the boxed endpoint, which the encoder writes just when it is set.
  EXPECT_TRUE(
      node.GetReflection()->HasField(node, node.GetDescriptor()->FindFieldByName("endpoint")));
  // libprotobuf encodes what it parsed and must reach the same bytes, so field order, map order
  // and the writing of empty records agree on both sides.
  EXPECT_EQ(Deterministic(*m), bytes);

  // The generic encoder behind XXX_Marshal gives the same bytes.
  auto det = req.XXX_Marshal({}, true);
  ASSERT_TRUE(det.has_value()) << det.error().What();
  EXPECT_EQ(*det, bytes);

  // An absent map value is written as the key alone, which libprotobuf reads as an entry.
  Cluster absent;
  // The entry must count for libprotobuf although no value follows the key.
  absent.Endpoints["none"] = nullptr;
  auto cm = Decode("Cluster", Wire(absent));
  EXPECT_EQ(cm->GetReflection()->FieldSize(*cm, cm->GetDescriptor()->FindFieldByName("endpoints")),
            1);
}

TEST_F(TaskOracle, GenericMergeAndDiscard) {
  SetupServiceRequest dst;
  dst.Definition.Metadata = Meta("def");
  dst.Definition.Version = "1";
  // Both sides have the key web with different targets. After the merge web holds just the target
  // with Ip 2, since an entry is replaced as a whole and the target lists are not joined. The key
  // db exists in the destination alone and must stay.
  dst.Service.Endpoints["web"].emplace().Targets.push_back(Box(Endpoint{.Ip = "1"}));
  dst.Service.Endpoints["db"].emplace();
  dst.Nodes.emplace_back().Metadata.Name = "n1";
  SetupServiceRequest src;
  // The definition's name is not set in the source, so the name def has to survive the merge while
  // the version changes to 2.
  src.Definition.Version = "2";
  src.Service.Endpoints["web"].emplace().Targets.push_back(Box(Endpoint{.Ip = "2"}));
  src.Nodes.emplace_back().Metadata.Name = "n2";

  // Non-empty scalars replace, records merge, lists append, map entries replace by key.
  SetupServiceRequest want = dst;
  want.Definition.Version = "2";
  want.Service.Endpoints["web"] = src.Service.Endpoints["web"];
  want.Nodes.push_back(src.Nodes[0]);
  dst.XXX_Merge(src);
  EXPECT_EQ(dst, want);

  // With no unknown fields to drop, discarding must leave the message equal to this snapshot.
  SetupServiceRequest before = dst;
  dst.XXX_DiscardUnknown();
  EXPECT_EQ(dst, before);
}

// Nothing here stores unknown fields: the discard leaves absent map values and elements,
// and the merge copies them as they are.
TEST_F(TaskOracle, DiscardAndMergeKeepAbsentValues) {
  Service s;
  // One absence is a map value and the other, below, a list element inside a present value, so the
  // walk meets both kinds.
  s.Endpoints["none"] = nullptr;
  s.Endpoints["some"].emplace().Targets.push_back(nullptr);
  Service before = s;
  s.XXX_DiscardUnknown();
  EXPECT_EQ(s, before);
  Service merged;
  // Merging into an empty message must carry the absent entries over, neither dropping them nor
  // creating empty records in their place.
  merged.XXX_Merge(s);
  EXPECT_EQ(merged, s);
}

// The generic codec leaves an absent list element out of the size and refuses to write it.
TEST(TaskWire, AbsentTargetFailsTheEncoding) {
  Init();
  Endpoints e;
  e.Targets.push_back(Box(Endpoint{.Ip = "1"}));
  e.Targets.push_back(nullptr);
  // Five bytes are those of the first target. The absent one adds nothing to the size, so the size
  // alone does not reveal that encoding will fail.
  EXPECT_EQ(e.XXX_Size(), 5u);  // 0a 03 12 01 31
  // The error must be the same with and without the deterministic flag. In service.v1, by
  // contrast, an absent element of a list is written as an empty one.
  for (bool det : {false, true}) {
    auto b = e.XXX_Marshal({}, det);
    ASSERT_FALSE(b.has_value()) << det;
    EXPECT_EQ(b.error().What(), "proto: repeated field Targets has nil element");
  }
  EXPECT_FALSE(e.Marshal().has_value());
  Service svc;
  // The error has to travel up from a list inside a map value. An absent map value by itself would
  // be accepted and written as its key.
  svc.Endpoints["web"] = Box(e);
  EXPECT_FALSE(svc.XXX_Marshal({}, false).has_value());
}

// The optional endpoint of a node stands inline: its keys when present, nothing when absent,
// and reading them back makes it present.
TEST(TaskJson, NodeEndpointIsInline) {
  Init();
  Node n;
  n.Metadata.Name = "n1";
  EXPECT_EQ(Json(n), nlohmann::json::parse(R"({"name":"n1"})"));
  n.Endpoint = Box(Endpoint{.Fqdn = "a.example", .Ip = "10.0.0.1"});
  EXPECT_EQ(Json(n), nlohmann::json::parse(R"({"name":"n1","fqdn":"a.example","ip":"10.0.0.1"})"));
  Node back;
  ASSERT_TRUE(back.UnmarshalJSON(*n.MarshalJSON()).has_value());
  EXPECT_EQ(back, n);
  Node ip_only;
  // One of the endpoint's keys is enough to create it, and the unknown key is passed over.
  ASSERT_TRUE(ip_only.UnmarshalJSON(R"({"ip":"10.0.0.2","other":1})").has_value());
  ASSERT_TRUE(ip_only.Endpoint.has_value());
  EXPECT_EQ(ip_only.Endpoint->Ip, "10.0.0.2");
  Node none;
  // An endpoint key is not a field of the JSON form, because the endpoint's own keys stand inline.
  // It is ignored like other unknown keys, and the node has no endpoint.
  ASSERT_TRUE(none.UnmarshalJSON(R"({"name":"x","endpoint":{"ip":"1"}})").has_value());
  EXPECT_FALSE(none.Endpoint.has_value());
}

TEST(TaskRegistration, NamesAndDescriptor) {
  Init();
  Init();  // a second call registers nothing more
  const std::string pkg = "corvane.task.service.v1.";
  std::vector<std::string> names;
  // The registry is global and may hold other packages, so names are filtered by prefix. The file
  // name carries no package and needs its own comparison.
  for (const auto& e : proto::GlobalRegistry().Events()) {
    if (e.name.starts_with(pkg)) names.push_back(e.name.substr(pkg.size()));
    if (e.name == "api.proto") names.push_back(e.name);
  }
  // Messages follow the descriptor's order, with map entry types right behind their owner, in
  // alphabetical order for Metadata. The file name comes last.
  const std::vector<std::string> want = {
      "VersionRequest",
      "VersionResponse",
      "InitServiceRequest",
      "InitServiceResponse",
      "InitServiceResponse.DataEntry",
      "SetupServiceRequest",
      "SetupServiceResponse",
      "EvictServiceRequest",
      "EvictServiceResponse",
      "RemovedServiceRequest",
      "RemovedServiceResponse",
      "InitNodeRequest",
      "InitNodeResponse",
      "SetupNodeRequest",
      "SetupNodeResponse",
      "EvictNodeRequest",
      "EvictNodeResponse",
      "RemovedNodeRequest",
      "RemovedNodeResponse",
      "GetServiceHealthRequest",
      "GetServiceHealthResponse",
      "GetClusterHealthRequest",
      "GetClusterHealthResponse",
      "GetNodeHealthRequest",
      "GetNodeHealthResponse",
      "RebootServiceRequest",
      "RebootServiceResponse",
      "RebootClusterRequest",
      "RebootClusterResponse",
      "RebootNodeRequest",
      "RebootNodeResponse",
      "Metadata",
      "Metadata.AnnotationsEntry",
      "Metadata.LabelsEntry",
      "ServiceDefinition",
      "Service",
      "Service.EndpointsEntry",
      "Cluster",
      "Cluster.EndpointsEntry",
      "Node",
      "Endpoints",
      "Endpoint",
      "CachedOperation",
      "api.proto",
  };
  // Comparing the whole list also catches duplicates, which is how the second Init() call is
  // tested.
  EXPECT_EQ(names, want);

  auto& reg = proto::GlobalRegistry();
  EXPECT_NE(reg.FindMessage("corvane.task.service.v1.Endpoint"), nullptr);
  const proto::MapType* labels = reg.FindMap("corvane.task.service.v1.Metadata.LabelsEntry");
  ASSERT_NE(labels, nullptr);
  EXPECT_EQ(labels->label, "map[string]string");
  const proto::MapType* eps = reg.FindMap("corvane.task.service.v1.Cluster.EndpointsEntry");
  ASSERT_NE(eps, nullptr);
  // The asterisk marks a map whose values are boxed and may be absent, unlike the endpoints map of
  // service.v1.
  EXPECT_EQ(eps->label, "map[string]*Endpoints");

  auto first = VersionRequest{}.Descriptor();
  auto last = CachedOperation{}.Descriptor();
  EXPECT_EQ(first.index, std::vector<int>{0});
  // This is the last of the 38 messages, matching the count that libprotobuf sees.
  EXPECT_EQ(last.index, std::vector<int>{37});
  EXPECT_EQ(Metadata{}.Descriptor().index, std::vector<int>{30});
  // Messages of one file share the same descriptor bytes, so the addresses must be equal. The next
  // line compares with the registry by content.
  EXPECT_EQ(first.file.data(), last.file.data());
  EXPECT_TRUE(std::ranges::equal(first.file, reg.FindFile("api.proto")));
}

}  // namespace
}  // namespace trelvix::apis::task::v1
