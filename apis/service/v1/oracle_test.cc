// libprotobuf as an independent oracle: it loads our registered descriptors and decodes our
// encodings with DynamicMessage.

#include <gtest/gtest.h>

#include "apis/service/v1/cluster.pb.h"
#include "apis/service/v1/common.pb.h"
#include "apis/service/v1/endpoint.pb.h"
#include "apis/service/v1/node.pb.h"
#include "apis/service/v1/register.h"
#include "platform/kube/core/register.h"
#include "platform/kube/meta/register.h"
#include "platform/proto/testing/oracle.h"

namespace trelvix::apis::service::v1 {
namespace {

namespace pb = google::protobuf;
using proto::Box;

// Fills records in memory, encodes them with Marshal and has libprotobuf decode the bytes by
// schema name, then compares field values and re-encoded bytes. SetUp has to run the three Init
// calls before it builds the oracle, because the oracle loads the schemas registered by then. Each
// test gets its own fixture and so its own oracle. The last test works without libprotobuf's
// decoding and checks the generic merge and discard on the records alone.
class OracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kube::meta::v1::Init();
    kube::core::v1::Init();
    Init();
    // Every registered file, the imported metadata and core schemas included.
    oracle_ = std::make_unique<proto::testing::Oracle>();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use oracle_
    // without checking it again.
    ASSERT_TRUE(oracle_->ok());
  }

  std::unique_ptr<pb::Message> Decode(const std::string& name, const std::vector<std::uint8_t>& b) {
    return oracle_->Parse(name, b);
  }

  std::unique_ptr<proto::testing::Oracle> oracle_;
};

TEST_F(OracleTest, DescriptorsDescribeTheSchema) {
  const pb::Descriptor* d = oracle_->pool().FindMessageTypeByName("corvane.service.v1.NodeStatus");
  ASSERT_NE(d, nullptr);
  // The index counts the file's top-level messages from zero, so 3 is the fourth one; reordering
  // messages in the schema breaks this.
  EXPECT_EQ(d->index(), 3);
  // field(1) goes by place in the declaration, not by field number.
  EXPECT_EQ(d->field(1)->name(), "podPhase");
  EXPECT_EQ(d->field(1)->json_name(), "podPhase");
  const pb::Descriptor* e =
      oracle_->pool().FindMessageTypeByName("corvane.service.v1.ClusterStatusWithEndpoints.EndpointsEntry");
  ASSERT_NE(e, nullptr);
  // On the wire a map is a repeated nested entry message; this option is what makes libprotobuf
  // treat it as a map.
  EXPECT_TRUE(e->options().map_entry());
  EXPECT_EQ(oracle_->pool().FindMessageTypeByName("corvane.service.v1.ExtensionEntry")->index(), 13);
}

TEST_F(OracleTest, DecodesOurEncodingsToTheSameValues) {
  NodeStatus n;
  n.CommonStatus.Phase = "error";
  n.CommonStatus.Reason = "no & way";
  n.PodPhase = "Running";
  n.Ready = true;
  n.Minion = "m-1";
  n.EndpointAddress.IP = "10.0.0.7";
  n.EndpointAddress.FQDN = "n1.example";
  for (int i = 0; i < 3; ++i) {
    ProtoPort p;
    p.Name = "p" + std::to_string(i);
    p.Protocol = "TCP";
    // The ports become 8000, 8001 and -5, so a negative number goes through the encoding as well.
    p.Port = i == 2 ? -5 : 8000 + i;
    n.Ports.push_back(Box(p));
  }
  auto m = Decode("corvane.service.v1.NodeStatus", *n.Marshal());
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  const pb::Message& common = r->GetMessage(*m, d->FindFieldByName("common"));
  EXPECT_EQ(common.GetReflection()->GetString(common, common.GetDescriptor()->FindFieldByName("reason")), "no & way");
  EXPECT_EQ(r->GetString(*m, d->FindFieldByName("podPhase")), "Running");
  EXPECT_TRUE(r->GetBool(*m, d->FindFieldByName("ready")));
  const pb::Message& addr = r->GetMessage(*m, d->FindFieldByName("address"));
  EXPECT_EQ(addr.GetReflection()->GetString(addr, addr.GetDescriptor()->FindFieldByName("fqdn")), "n1.example");
  // Fatal, because the element at index 2 is read below.
  ASSERT_EQ(r->FieldSize(*m, d->FindFieldByName("ports")), 3);
  const pb::Message& p2 = r->GetRepeatedMessage(*m, d->FindFieldByName("ports"), 2);
  EXPECT_EQ(p2.GetReflection()->GetInt32(p2, p2.GetDescriptor()->FindFieldByName("port")), -5);

  // libprotobuf's deterministic encoding of what it read is our encoding.
  std::string again = proto::testing::Oracle::Deterministic(*m);
  auto ours = *n.Marshal();
  // Equal bytes also cover the fields not read one by one above, such as Minion and the address
  // IP.
  EXPECT_EQ(again, std::string(ours.begin(), ours.end()));
}

TEST_F(OracleTest, MapsAndRawValues) {
  ClusterStatusWithEndpoints c;
  c.ClusterStatus.CommonStatus.Phase = "waiting";
  // The keys go in unsorted. Both encoders write map entries in key order, so the entry at index 0
  // below must be "alpha".
  for (const char* k : {"zeta", "alpha", "mid"}) {
    EndpointsGrouped g;
    g.Addresses.push_back(Box(EndpointAddress{}));
    g.Addresses[0]->IP = k;
    c.Endpoints[k] = g;
  }
  auto bytes = *c.Marshal();
  auto m = Decode("corvane.service.v1.ClusterStatusWithEndpoints", bytes);
  const pb::FieldDescriptor* f = m->GetDescriptor()->FindFieldByName("endpoints");
  ASSERT_EQ(m->GetReflection()->FieldSize(*m, f), 3);
  // Reflection shows a map field as a repeated field of entry messages, so the key is read like an
  // ordinary string field.
  const pb::Message& first = m->GetReflection()->GetRepeatedMessage(*m, f, 0);
  EXPECT_EQ(first.GetReflection()->GetString(first, first.GetDescriptor()->FindFieldByName("key")), "alpha");

  // The generic deterministic encoder reached through XXX_Marshal agrees with ours.
  auto det = c.XXX_Marshal({}, true);
  ASSERT_TRUE(det.has_value()) << det.error().What();
  EXPECT_EQ(*det, bytes);

  KeyValue kv;
  kv.Key = "k";
  kv.Value = proto::RawJSON("{\"a\":1}");
  auto km = Decode("corvane.service.v1.KeyValue", *kv.Marshal());
  // The raw JSON travels as its seven bytes of text, with no parsing or escaping on the way.
  EXPECT_EQ(km->GetReflection()->GetString(*km, km->GetDescriptor()->FindFieldByName("value")), "{\"a\":1}");
}

TEST_F(OracleTest, GenericMergeAndDiscard) {
  EndpointStatus dst, src;
  dst.CommonStatus.Phase = "a";
  dst.CommonStatus.Reason = "kept";
  dst.Ports.push_back(Box(ProtoPort{}));
  src.CommonStatus.Phase = "b";
  src.Ports.push_back(Box(ProtoPort{}));
  src.Ports[0]->Name = "second";
  // Strings set in src replace those in dst, empty ones leave them alone, and repeated fields are
  // appended after what dst already holds.
  dst.XXX_Merge(src);
  EXPECT_EQ(dst.GetPhase(), "b");
  EXPECT_EQ(dst.GetReason(), "kept");
  ASSERT_EQ(dst.Ports.size(), 2u);
  EXPECT_EQ(dst.Ports[1]->Name, "second");

  EndpointStatus before = dst;
  // dst was built in memory and holds no unknown fields, so discarding them must change nothing.
  dst.XXX_DiscardUnknown();
  EXPECT_EQ(dst, before);
}

}  // namespace
}  // namespace trelvix::apis::service::v1
