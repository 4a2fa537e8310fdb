/*
 * Builds service.v1 messages by hand and compares their printed text, their JSON and their deep
 * copies with literal expectations. The text and JSON tests pair a result with the wanted string
 * in a table, so a change of format shows up as a plain string difference. Much of the attention
 * goes to the gap between absent and empty: a nil map, list element or raw value must stay
 * distinct from one that is present with nothing in it. The tests share no fixture, and the
 * registry test calls Init() itself because it reads the global registry.
 */
#include <gtest/gtest.h>

#include "apis/service/v1/cluster.pb.h"
#include "apis/service/v1/common.pb.h"
#include "apis/service/v1/endpoint.pb.h"
#include "apis/service/v1/instance.pb.h"
#include "apis/service/v1/node.pb.h"
#include "apis/service/v1/register.h"

namespace trelvix::apis::service::v1 {
namespace {

using proto::Box;
using proto::RawJSON;

TEST(TextForm, Messages) {
  NodeFlag nf;
  // Raw JSON is bytes, so the text form prints decimal byte values: the one character 1 becomes
  // [49].
  nf.KeyValue.Key = "zone";
  nf.KeyValue.Value = RawJSON("1");
  nf.To = "label";
  EndpointsGrouped g;
  NodeStatus two;
  two.Ports.push_back(Box(ProtoPort{.Name = "a", .Protocol = "TCP", .Port = 1}));
  two.Ports.push_back(Box(ProtoPort{.Name = "b", .Port = 2}));
  CommonStatus amp;
  // The ampersand is there to be lost. A status printed inside its holder has ampersands removed,
  // so a&b comes out as ab. The blank before it in { ab} separates the empty phase from the
  // reason, which is also why an empty status prints as { }.
  amp.Reason = "a&b";
  InstanceStatus amp_holder;
  amp_holder.CommonStatus = amp;
  Limits lim;
  lim.CPU = Box(kube::Quantity::MustParse("500m"));
  ClusterStatusWithEndpoints cse;
  // The keys go in as b, then a, while the expected text lists a first, so the printer has to sort
  // them.
  cse.Endpoints["b"] = EndpointsGrouped{};
  cse.Endpoints["a"].Addresses.push_back(Box(EndpointAddress{.IP = "1.2.3.4", .FQDN = "x"}));
  EndpointStatus with_nil;
  with_nil.Ports.push_back(nullptr);
  ExtensionEntry ext;
  // Four bytes spelling null are a present value and print as [110 117 108 108], whereas the entry
  // set to nil below prints as [].
  ext.Values["n"] = RawJSON("null");
  ext.Values["e"].SetNil();

  const std::pair<std::string, std::string> cases[] = {
      {nf.String(), "&NodeFlag{KeyValue:KeyValue{Key:zone,Value:[49],},To:label,}"},
      {AssignedFlag{}.String(), "&AssignedFlag{Flag:Flag{Key:,From:,Value:[],Setting:,Env:,Event:,},To:,}"},
      {EndpointAddress{}.String(), "&EndpointAddress{IP:,FQDN:,}"},
      {g.String(), "&EndpointsGrouped{Ports:[]*ProtoPort{},Addresses:[]*EndpointAddress{},}"},
      {ClusterStatus{}.String(), "&ClusterStatus{CommonStatus:{ },}"},
      {amp_holder.String(), "&InstanceStatus{CommonStatus:{ ab},}"},
      {two.String(),
       "&NodeStatus{CommonStatus:{ },PodPhase:,Ready:false,Minion:,EndpointAddress:{ },"
       "Ports:[]*ProtoPort{&ProtoPort{Name:a,Protocol:TCP,Port:1,},&ProtoPort{Name:b,Protocol:,Port:2,},},}"},
      {lim.String(), "&Limits{CPU:500m,RAM:<nil>,RootFS:<nil>,}"},
      {cse.String(),
       "&ClusterStatusWithEndpoints{ClusterStatus:ClusterStatus{CommonStatus:{ },},"
       "Endpoints:map[string]EndpointsGrouped{a: {[] [&EndpointAddress{IP:1.2.3.4,FQDN:x,}]},b: {[] []},},}"},
      {EndpointStatusWithVo{}.String(),
       "&EndpointStatusWithVo{EndpointStatus:EndpointStatus{CommonStatus:{ },Addresses:[]*EndpointAddress{},"
       "Ports:[]*ProtoPort{},Backends:[]*EndpointBackend{},},PortsVO:,FQDNsVO:,IPsVO:,BackendsVO:,}"},
      {with_nil.String(),
       "&EndpointStatus{CommonStatus:{ },Addresses:[]*EndpointAddress{},Ports:[]*ProtoPort{nil,},"
       "Backends:[]*EndpointBackend{},}"},
      {ext.String(), "&ExtensionEntry{Values:map[string]encoding_json.RawMessage{e: [],n: [110 117 108 108],},}"},
      {KeyValue{.Key = "k", .Value = RawJSON("{}")}.String(), "&KeyValue{Key:k,Value:[123 125],}"},
      {proto::String(Box<NodeStatus>()), "nil"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(JsonForm, Encode) {
  NodeStatus n;
  n.CommonStatus.Phase = "error";
  n.Minion = "<m&>";
  n.EndpointAddress.IP = "10.0.0.1";
  n.Ports.push_back(Box(ProtoPort{.Name = "http", .Protocol = "TCP", .Port = 80}));
  // A backend writes ready even when it is false, unlike NodeStatus, whose empty form is {} with
  // no ready key.
  EndpointBackend b;
  // The endpoints key is written in both cases: the untouched map gives null, and the one made
  // present by Ensure() gives {}.
  ClusterStatusWithEndpoints absent, empty;
  empty.Endpoints.Ensure();
  Limits lim;
  lim.CPU = Box(kube::Quantity::MustParse("500m"));
  ExtensionEntry ext;
  // The blanks inside the raw value must be gone from the output, because embedded raw JSON is
  // compacted on encoding.
  ext.Values["b"] = RawJSON(" { \"x\" : [1, 2] } ");
  ext.Values["a"].SetNil();
  OwnedValue ov;
  // Byte fields travel as base64, so the two bytes of hi become aGk=.
  ov.Reason = proto::Bytes("hi");
  EndpointStatus with_nil;
  with_nil.Ports.push_back(nullptr);
  AssignedFlag af;
  af.Flag.Key = "k";
  af.To = "label";

  const std::pair<std::string, std::string> cases[] = {
      {*n.MarshalJSON(),
       R"({"phase":"error","minion":"\u003cm\u0026\u003e","ip":"10.0.0.1","ports":[{"name":"http","protocol":"TCP","port":80}]})"},
      {*NodeStatus{}.MarshalJSON(), "{}"},
      {*b.MarshalJSON(), R"({"ready":false})"},
      {*absent.MarshalJSON(), R"({"endpoints":null})"},
      {*empty.MarshalJSON(), R"({"endpoints":{}})"},
      {*lim.MarshalJSON(), R"({"cpu":"500m"})"},
      {*ext.MarshalJSON(), R"({"values":{"a":null,"b":{"x":[1,2]}}})"},
      {*ov.MarshalJSON(), R"({"reason":"aGk="})"},
      {*with_nil.MarshalJSON(), R"({"ports":[null]})"},
      {*af.MarshalJSON(), R"({"key":"k","to":"label"})"},
      {*EndpointStatusWithVo{}.MarshalJSON(), "{}"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  CommonStatus bad_utf8;
  // The literal is split in two because a hex escape takes as many hex digits as follow, and b is
  // one. The lone 0xff is not valid UTF-8 and is replaced by U+FFFD.
  bad_utf8.Reason = "a\xff" "b";
  EXPECT_EQ(*bad_utf8.MarshalJSON(), R"({"reason":"a\ufffdb"})");

  // Raw JSON is checked when it is encoded, not when it is stored, so building this value succeeds
  // and MarshalJSON() reports the error with the field's path.
  KeyValue broken{.Key = "k", .Value = RawJSON("{nope")};
  auto r = broken.MarshalJSON();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().What().find("KeyValue.value"), std::string::npos) << r.error().What();
}

TEST(JsonForm, Decode) {
  NodeStatus n;
  // Keys of the embedded status and address sit at the top level of the object. The unknown key
  // carries a nested value, so the decoder has to skip a whole subtree.
  ASSERT_TRUE(n.UnmarshalJSON(R"({"phase":"p","reason":"r","podPhase":"Running","ready":true,
      "minion":"m","ip":"1.1.1.1","fqdn":"f","ports":[{"name":"a","port":-3},null],"unknown":{"x":[1]}})")
                  .has_value());
  EXPECT_EQ(n.GetPhase(), "p");
  EXPECT_EQ(n.GetFQDN(), "f");
  EXPECT_TRUE(n.Ready);
  ASSERT_EQ(n.Ports.size(), 2u);
  EXPECT_EQ(n.Ports[0]->Port, -3);
  // A null element keeps its place in the list as an absent box, which is why the size above is 2.
  EXPECT_FALSE(n.Ports[1].has_value());

  KeyValue kv;
  ASSERT_TRUE(kv.UnmarshalJSON(R"({"key":"k","value": { "a" :  1 } })").has_value());
  EXPECT_EQ(kv.Value.view(), R"({ "a" :  1 })");  // the source span, byte for byte

  ClusterStatusWithEndpoints c;
  ASSERT_TRUE(c.UnmarshalJSON(R"({"endpoints":{}})").has_value());
  EXPECT_FALSE(c.Endpoints.IsNil());
  // The same message is decoded into again, so null has to turn the present map from the previous
  // step back into a nil one.
  ASSERT_TRUE(c.UnmarshalJSON(R"({"endpoints":null})").has_value());
  EXPECT_TRUE(c.Endpoints.IsNil());

  Limits lim;
  // A quantity is normalised when printed: 1.5 reads back as 1500m. A null leaves the box absent.
  ASSERT_TRUE(lim.UnmarshalJSON(R"({"cpu":"1.5","ram":null})").has_value());
  ASSERT_TRUE(lim.CPU.has_value());
  EXPECT_EQ(lim.CPU->String(), "1500m");
  EXPECT_FALSE(lim.RAM.has_value());

  OwnedValue ov;
  ASSERT_TRUE(ov.UnmarshalJSON(R"({"reason":"aGk="})").has_value());
  EXPECT_EQ(ov.Reason.view(), "hi");

  // The needle is a part of the expected error text, so the rest of the wording may change freely.
  struct Bad {
    const char* json;
    const char* needle;
  };
  // The port is an int32: a string, a fraction and 99999999999, which is above 2147483647, are
  // refused. The later rows cover a missing brace, text after the value and an array in place of
  // an object.
  const Bad bad[] = {
      {R"({"port":"80"})", "ProtoPort.port of type int32"},
      {R"({"port":1.5})", "ProtoPort.port"},
      {R"({"port":99999999999})", "ProtoPort.port"},
      {R"({"name":5})", "ProtoPort.name of type string"},
      {R"({"name":"a")", "unexpected end of JSON input"},
      {R"({"name":"a"} x)", "after top-level value"},
      {R"([1])", "cannot unmarshal array"},
  };
  for (const auto& b : bad) {
    ProtoPort p;
    auto st = p.UnmarshalJSON(b.json);
    ASSERT_FALSE(st.has_value()) << b.json;
    EXPECT_NE(st.error().What().find(b.needle), std::string::npos) << st.error().What();
  }

  // The 2000 brackets are never closed, so the input is malformed as well as deep. Finding the
  // nesting message shows that the limit of 1000 is met before the missing brackets are noticed.
  std::string deep(2000, '[');
  KeyValue dk;
  auto st = dk.UnmarshalJSON("{\"value\":" + deep + "}");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().What().find("nesting deeper than 1000"), std::string::npos);
}

TEST(JsonForm, RoundTrip) {
  EndpointStatusWithVo e;
  // Quotes and a non-ASCII letter have to survive escaping and unescaping.
  e.EndpointStatus.CommonStatus.Reason = "why \"quoted\" \u00e9";
  e.EndpointStatus.Backends.push_back(Box(EndpointBackend{.Node = "n"}));
  e.FQDNsVO = "f";
  EndpointStatusWithVo back;
  ASSERT_TRUE(back.UnmarshalJSON(*e.MarshalJSON()).has_value());
  EXPECT_EQ(back, e);
}

TEST(DeepCopy, KeepsAbsentAndEmptyApart) {
  TopologyQuery q;
  q.Flags.push_back(nullptr);
  // This value is present but has no bytes, the case a copy could easily turn into nil.
  q.Flags.push_back(Box(KeyValue{.Key = "k", .Value = RawJSON::Empty()}));
  q.GroupBy.Ensure();
  TopologyQuery c;
  q.DeepCopyInto(&c);
  EXPECT_EQ(c, q);
  EXPECT_FALSE(c.Flags[0].has_value());
  EXPECT_FALSE(c.Flags[1]->Value.IsNil());
  EXPECT_FALSE(c.GroupBy.IsNil());
  // Writing into the copy must not reach the original, so the raw bytes cannot be shared between
  // the two.
  c.Flags[1]->Value.Ensure() += "x";
  EXPECT_TRUE(q.Flags[1]->Value.empty());
  EXPECT_NE(c, q);

  auto copy = q.DeepCopy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, q);
  // Copying an absent box gives an absent box rather than an empty message.
  EXPECT_FALSE(Box<TopologyQuery>().DeepCopy().has_value());
}

TEST(Accessors, AbsentMessageGivesZeroValues) {
  Box<EndpointBackend> absent;
  // OrEmpty() stands in an empty message for an absent one, so getters can be chained without a
  // presence check.
  EXPECT_FALSE(absent.OrEmpty().GetReady());
  EXPECT_EQ(absent.OrEmpty().GetNode(), "");
  Box<ClusterStatusWithEndpoints> ac;
  EXPECT_TRUE(ac.OrEmpty().GetEndpoints().IsNil());

  NodeStatus n;
  n.GetPorts().push_back(Box(ProtoPort{}));  // the accessor gives the message's own list
  EXPECT_EQ(n.Ports.size(), 1u);
  EndpointStatusWithVo e;
  e.GetBackends().push_back(nullptr);  // borrowed through the embedded status
  EXPECT_EQ(e.EndpointStatus.Backends.size(), 1u);
}

TEST(Registry, OrderAndMapTypes) {
  Init();
  std::vector<std::string> names;
  for (const auto& e : proto::GlobalRegistry().Events()) names.push_back(e.name);
  // A message is followed by its map entry type, and the file name comes after the messages of
  // that file. The last name therefore already belongs to the next file.
  const std::vector<std::string> want_prefix = {
      "corvane.service.v1.ClusterList", "corvane.service.v1.Cluster", "corvane.service.v1.ClusterSpec",
      "corvane.service.v1.ClusterStatus", "corvane.service.v1.ClusterStatusWithEndpoints",
      "corvane.service.v1.ClusterStatusWithEndpoints.EndpointsEntry", "cluster.proto",
      "corvane.service.v1.DefinitionReference"};
  // The size is asserted first because the next line takes eight names from the front.
  ASSERT_GE(names.size(), want_prefix.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 8), want_prefix);
  auto* m = proto::GlobalRegistry().FindMap("corvane.service.v1.ExtensionEntry.ValuesEntry");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->type, std::type_index(typeid(proto::Map<RawJSON>)));
  auto* ep = proto::GlobalRegistry().FindMap("corvane.service.v1.ClusterStatusWithEndpoints.EndpointsEntry");
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(ep->label, "map[string]EndpointsGrouped");
  auto file = proto::GlobalRegistry().FindFile("cluster.proto");
  // Comparing addresses, not contents, shows that the registry and the message refer to the same
  // descriptor bytes.
  EXPECT_EQ(file.data(), Cluster{}.Descriptor().file.data());
}

}  // namespace
}  // namespace trelvix::apis::service::v1
