/*
 * Pins the binary encoding of the service.v1 messages to exact bytes and checks how the decoder
 * treats damaged, unknown and repeated input. Expected bytes are written as hex strings, which
 * Hex() turns into vectors, and the small case tables pair them with a callable that encodes or
 * decodes. The WireTest fixture runs Init() before its tests, while the list test at the end works
 * without it. Several cases fix which state a message is left in after a failed decode, so the
 * order in which the decoder checks lengths and creates records matters as much as its result.
 */
#include <gtest/gtest.h>

#include <functional>

#include "apis/service/v1/cluster.pb.h"
#include "apis/service/v1/common.pb.h"
#include "apis/service/v1/endpoint.pb.h"
#include "apis/service/v1/instance.pb.h"
#include "apis/service/v1/node.pb.h"
#include "apis/service/v1/register.h"
#include "apis/service/v1/test_util.h"

namespace trelvix::apis::service::v1 {
namespace {

using proto::Box;
using proto::List;
using proto::Map;
using proto::RawJSON;
using testing::Cat;
using testing::Hex;

// Encodes a message and checks on the way that Size() predicts the length that Marshal() produces,
// so a golden case built with it covers both. It returns a value, which rules out the fatal ASSERT
// macros here.
template <class M>
std::vector<std::uint8_t> Enc(const M& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), m.Size());
  return b.value_or(std::vector<std::uint8_t>{});
}

// The message is built and encoded when the callable runs in the loop, and the name labels a
// failure there.
struct Golden {
  const char* name;
  std::function<std::vector<std::uint8_t>()> encode;
  const char* hex;
};

// SetUp() runs before each test of the fixture, so Init() has to bear repeated calls in one
// process.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }
};

TEST_F(WireTest, GoldenEncodings) {
  // A tag byte is the field number times 8 plus the wire type: 0a is field 1 with a length, 18 is
  // field 3 as a varint. Records held by value are written even when empty, hence 0a 00 for an
  // empty ClusterStatus, while zero scalars are left out. A port of -1 is sign-extended to 64 bits
  // and so takes ten varint bytes. A present zero quantity is still written, as the text 0.
  const Golden cases[] = {
      {"empty ClusterStatus", [] { return Enc(ClusterStatus{}); }, "0a 00"},
      {"empty InstanceStatus", [] { return Enc(InstanceStatus{}); }, "0a 00"},
      {"NodeStatus ready", [] { NodeStatus n; n.Ready = true; return Enc(n); }, "0a 00 18 01 2a 00"},
      {"empty NodeStatus", [] { return Enc(NodeStatus{}); }, "0a 00 2a 00"},
      {"backend", [] { EndpointBackend b; b.Node = "n1"; b.Ready = true; return Enc(b); }, "0a 02 6e 31 10 01"},
      {"empty backend", [] { return Enc(EndpointBackend{}); }, ""},
      {"cluster endpoints",
       [] {
         // The map entry 12 05 holds five bytes: the key as 0a 01 61 and the empty record as 12
         // 00.
         ClusterStatusWithEndpoints c;
         c.Endpoints["a"] = EndpointsGrouped{};
         return Enc(c);
       },
       "0a 02 0a 00 12 05 0a 01 61 12 00"},
      {"empty ClusterStatusWithEndpoints", [] { return Enc(ClusterStatusWithEndpoints{}); }, "0a 02 0a 00"},
      {"empty EndpointStatusWithVo", [] { return Enc(EndpointStatusWithVo{}); }, "0a 02 0a 00"},
      {"common error", [] { CommonStatus c; c.Phase = "error"; return Enc(c); }, "0a 05 65 72 72 6f 72"},
      {"empty CommonStatus", [] { return Enc(CommonStatus{}); }, ""},
      {"port -1", [] { ProtoPort p; p.Port = -1; return Enc(p); }, "18 ff ff ff ff ff ff ff ff ff 01"},
      {"port 0", [] { return Enc(ProtoPort{}); }, ""},
      {"max uint32", [] { SizingRange s; s.Maximum = 4294967295u; return Enc(s); }, "20 ff ff ff ff 0f"},
      {"limits cpu", [] { Limits l; l.CPU = Box(kube::Quantity::MustParse("500m")); return Enc(l); },
       "0a 06 0a 04 35 30 30 6d"},
      {"zero quantity still written", [] { Limits l; l.RAM.emplace(); return Enc(l); }, "12 03 0a 01 30"},
      {"present empty KeyValue value", [] { KeyValue k; k.Value = RawJSON::Empty(); return Enc(k); }, ""},
      {"empty AssignedFlag", [] { return Enc(AssignedFlag{}); }, "0a 00"},
      {"empty NodeFlag", [] { return Enc(NodeFlag{}); }, "0a 00"},
      {"NodeFlag target is field 3", [] { NodeFlag f; f.To = "x"; return Enc(f); }, "0a 00 1a 01 78"},
      {"empty TopologyQuery", [] { return Enc(TopologyQuery{}); }, ""},
      {"TopologyQuery empty elements",
       [] {
         // List elements are written even when empty, since dropping them would change the length
         // of the list.
         TopologyQuery q;
         q.Flags.push_back(Box(KeyValue{}));
         q.GroupBy.push_back("");
         return Enc(q);
       },
       "12 00 22 00"},
      {"absent list element written empty",
       [] { EndpointsGrouped g; g.Ports.push_back(nullptr); return Enc(g); }, "0a 00"},
      {"text map entry with empty key and value is the key alone",
       [] { ExtensionEntry e; e.Values[""] = RawJSON::Empty(); return Enc(e); }, "0a 02 0a 00"},
      {"map entries ascend by key",
       [] {
         // Inserted as b, then a, yet written a first. The sorted order makes the bytes
         // repeatable.
         ExtensionEntry e;
         e.Values["b"] = RawJSON("2");
         e.Values["a"] = RawJSON("1");
         return Enc(e);
       },
       "0a 06 0a 01 61 12 01 31 0a 06 0a 01 62 12 01 32"},
      {"present empty Limits inside a holder is written", [] {
         // EndpointsGrouped holds no Limits; a list element stands in for an optional message.
         EndpointsGrouped g; g.Addresses.push_back(Box(EndpointAddress{})); return Enc(g); },
       "12 00"},
      {"node status order",
       [] {
         // Fields come out by ascending number: 1, 2, 4, 5, 6. Field 3 is missing because Ready is
         // false.
         NodeStatus n;
         n.CommonStatus.Phase = "p";
         n.PodPhase = "R";
         n.Minion = "m";
         n.EndpointAddress.IP = "1";
         n.Ports.push_back(Box(ProtoPort{}));
         return Enc(n);
       },
       "0a 03 0a 01 70 12 01 52 22 01 6d 2a 03 0a 01 31 32 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encode(), Hex(c.hex)) << c.name;
  }
}

TEST_F(WireTest, MarshalEntryPointsAgree) {
  NodeStatus n;
  n.Minion = "minion-1";
  n.Ports.push_back(Box(ProtoPort{}));
  n.Ports[0]->Name = "http";
  n.Ports[0]->Port = 80;
  auto want = *n.Marshal();

  // MarshalToSizedBuffer() fills the buffer from its end, so the seven spare bytes stay untouched
  // at the front. The filler 0xEE makes a stray write visible.
  std::vector<std::uint8_t> big(want.size() + 7, 0xEE);
  auto r = n.MarshalToSizedBuffer(big);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), big.end() - static_cast<long>(want.size())));
  EXPECT_EQ(big[0], 0xEE);

  // MarshalTo() puts the message at the start instead, which leaves the spare bytes at the back.
  std::vector<std::uint8_t> to(want.size() + 3, 0xEE);
  auto t = n.MarshalTo(to);
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), to.begin()));
  EXPECT_EQ(to.back(), 0xEE);

  // One byte too few must be refused before anything is written, so the filler has to be intact
  // after both calls.
  std::vector<std::uint8_t> small(want.size() - 1, 0xEE);
  EXPECT_FALSE(n.MarshalToSizedBuffer(small).has_value());
  EXPECT_FALSE(n.MarshalTo(small).has_value());
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](auto b) { return b == 0xEE; }));

  // Without the deterministic flag the encoding is appended to what the buffer holds.
  std::vector<std::uint8_t> prefix = {1, 2, 3};
  prefix.reserve(100);
  auto x = n.XXX_Marshal(prefix, false);
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(*x, Cat(prefix, want));
  EXPECT_EQ(n.XXX_Size(), want.size());
}

// A null error means that the decode must fail but its text is not compared, as for the quantity
// that cannot be parsed.
struct Bad {
  const char* name;
  std::function<Status(std::span<const std::uint8_t>)> decode;
  const char* hex;
  const char* error;
};

// Gives a decoder that works on a fresh message at each call, so no state passes from one case to
// the next. The message is dropped and just the status is returned.
template <class M>
std::function<Status(std::span<const std::uint8_t>)> Into() {
  return [](std::span<const std::uint8_t> d) {
    M m;
    return m.Unmarshal(d);
  };
}

TEST_F(WireTest, DecodingErrors) {
  // The varint in the overflow row runs past the ten bytes a 64-bit value can take. In the
  // negative length row the length decodes to -1. The row after it encodes 2^63 - 2, which is
  // positive by itself but passes the signed maximum once the read position of 10 is added, and
  // reports the same error. In the nested row, tag 08 inside a port is field 1 as a varint, so the
  // error names the port's field and not the node's.
  const Bad cases[] = {
      {"tag 0", Into<ClusterStatus>(), "00", "proto: ClusterStatus: illegal tag 0 (wire type 0)"},
      {"wrong wire type", Into<ClusterStatus>(), "08 00", "proto: wrong wireType = 0 for field CommonStatus"},
      {"end group", Into<ClusterStatus>(), "0c", "proto: ClusterStatus: wiretype end group for non-group"},
      {"phase wire type", Into<CommonStatus>(), "08", "proto: wrong wireType = 0 for field Phase"},
      {"tag 0 wt 2", Into<CommonStatus>(), "02 00", "proto: CommonStatus: illegal tag 0 (wire type 2)"},
      {"overflow", Into<ClusterStatus>(), "ff ff ff ff ff ff ff ff ff ff ff", "proto: integer overflow"},
      {"eof in varint", Into<ClusterStatus>(), "ff", "unexpected EOF"},
      {"eof in value", Into<CommonStatus>(), "0a 05 65", "unexpected EOF"},
      {"negative length", Into<CommonStatus>(), "0a ff ff ff ff ff ff ff ff ff 01", "proto: negative length found during unmarshaling"},
      {"huge length wraps", Into<CommonStatus>(), "0a fe ff ff ff ff ff ff ff 7f", "proto: negative length found during unmarshaling"},
      {"unknown wire type 6", Into<CommonStatus>(), "1e", "proto: illegal wireType 6"},
      {"open group", Into<CommonStatus>(), "1b 08 01", "unexpected EOF"},
      {"stray end group in skip", Into<ExtensionEntry>(), "0a 02 1c 00", "proto: unexpected end of group"},
      {"key past entry end", Into<ExtensionEntry>(), "0a 02 0a 05 61 62 63 64 65", "unexpected EOF"},
      {"skipped past end", Into<CommonStatus>(), "1a 05 61", "unexpected EOF"},
      {"nested error names nested message", Into<NodeStatus>(), "32 02 08 00", "proto: wrong wireType = 0 for field Name"},
      {"ready wire type", Into<NodeStatus>(), "1a 00", "proto: wrong wireType = 2 for field Ready"},
      {"embedded wire type", Into<NodeStatus>(), "28 00", "proto: wrong wireType = 0 for field EndpointAddress"},
      {"values wire type", Into<ExtensionEntry>(), "08 00", "proto: wrong wireType = 0 for field Values"},
      {"flag wire type", Into<AssignedFlag>(), "08 00", "proto: wrong wireType = 0 for field Flag"},
      {"limits quantity text", Into<Limits>(), "0a 06 0a 04 61 6f 65 75", nullptr},
  };
  for (const auto& c : cases) {
    auto st = c.decode(Hex(c.hex));
    ASSERT_FALSE(st.has_value()) << c.name;
    if (c.error) {
      EXPECT_EQ(st.error().What(), c.error) << c.name;
    }
  }
}

TEST_F(WireTest, ErrorValuesBelongToTheirFile) {
  ClusterStatus c;
  auto st = c.Unmarshal(Hex("ff ff ff ff ff ff ff ff ff ff ff"));
  ASSERT_FALSE(st.has_value());
  // Is() tells errors apart by identity: the cluster and common errors carry the same text, yet
  // one does not match the other.
  EXPECT_TRUE(st.error().Is(ErrIntegerOverflowCluster()));
  EXPECT_FALSE(st.error().Is(ErrIntegerOverflowCommon()));
  EXPECT_EQ(ErrIntegerOverflowCommon().What(), ErrIntegerOverflowCluster().What());

  CommonStatus cs;
  auto neg = cs.Unmarshal(Hex("0a ff ff ff ff ff ff ff ff ff 01"));
  EXPECT_TRUE(neg.error().Is(ErrNegativeLengthCommon()));
  // Running out of input is reported with one error shared through proto, unlike the errors that
  // belong to a file.
  EXPECT_TRUE(cs.Unmarshal(Hex("0a 01")).error().Is(proto::ErrUnexpectedEOF()));
  // 0c closes a group that was never opened.
  auto grp = skipEndpoint(Hex("0c"));
  EXPECT_TRUE(grp.error().Is(ErrUnexpectedGroupEndEndpoint()));
}

TEST_F(WireTest, UnknownFieldsAreSkippedAndDropped) {
  // Fields 7..11 of NodeStatus do not exist: varint, fixed64, bytes, fixed32, nested group.
  auto known = Hex("0a 03 0a 01 70 18 01");
  // The tags are 38 for field 7, 41 for 8, 4a for 9, 55 for 10 and 5b for 11. The group of field
  // 11 contains another group, 0b to 0c, and ends at 5c, so the skipper has to match the pairs.
  auto unknown = Hex(
      "38 96 01"
      "41 01 02 03 04 05 06 07 08"
      "4a 02 aa bb"
      "55 01 02 03 04"
      "5b 0b 08 01 0c 5c");
  NodeStatus a, b;
  ASSERT_TRUE(a.Unmarshal(known).has_value());
  // The unknown fields go first, so a skip that stops at the wrong byte would spoil the known
  // fields behind it.
  ASSERT_TRUE(b.Unmarshal(Cat(unknown, known)).has_value());
  EXPECT_EQ(a, b);
  EXPECT_EQ(*b.Marshal(), *a.Marshal());

  // A NodeFlag has no field 2.
  NodeFlag f1, f2;
  // The flag key is k and field 3 is x. The second input places two bytes under field 2 between
  // them.
  ASSERT_TRUE(f1.Unmarshal(Hex("0a 03 0a 01 6b 1a 01 78")).has_value());
  ASSERT_TRUE(f2.Unmarshal(Hex("0a 03 0a 01 6b 12 02 aa bb 1a 01 78")).has_value());
  EXPECT_EQ(f1, f2);
  EXPECT_EQ(f1.GetKey(), "k");
}

TEST_F(WireTest, DecodingMerges) {
  // Two occurrences of one message field merge; lists join; scalars take the last value.
  EndpointStatusWithVo e;
  e.PortsVO = "kept";
  // The eleven bytes hold a status with phase p and an explicitly empty reason, then one port. The
  // second input holds nine: a status with reason r alone, then another port. Phase p surviving
  // shows that the second status is merged into the first.
  auto first = Hex("0a 0b 0a 05 0a 01 70 12 00 1a 02 0a 00");
  auto second = Hex("0a 09 0a 03 12 01 72 1a 02 0a 00");
  ASSERT_TRUE(e.Unmarshal(Cat(first, second)).has_value());
  EXPECT_EQ(e.GetPhase(), "p");
  EXPECT_EQ(e.GetReason(), "r");
  EXPECT_EQ(e.GetPorts().size(), 2u);
  EXPECT_EQ(e.PortsVO, "kept");

  ProtoPort p;
  ASSERT_TRUE(p.Unmarshal(Hex("18 ff ff ff ff ff ff ff ff ff 01")).has_value());
  EXPECT_EQ(p.Port, -1);
  SizingRange s;
  // The low seven bits give 1 and the last byte adds 16 shifted by 28, which is 2^32. Keeping 32
  // bits leaves 1.
  ASSERT_TRUE(s.Unmarshal(Hex("08 81 80 80 80 10")).has_value());  // 2^32 + 1
  EXPECT_EQ(s.Initial, 1u);
}

TEST_F(WireTest, MapEntries) {
  ClusterStatusWithEndpoints c;
  // An entry with a key alone stores an empty record; a later entry of the same key wins.
  ASSERT_TRUE(c.Unmarshal(Hex("12 03 0a 01 61 12 0a 0a 01 61 12 05 12 03 0a 01 78")).has_value());
  // The second entry for a brings one address. It replaces the empty record, so the map still has
  // a single key.
  ASSERT_EQ(c.Endpoints.size(), 1u);
  EXPECT_EQ(c.Endpoints["a"].Ports.size(), 0u);
  EXPECT_EQ(c.Endpoints["a"].Addresses.size(), 1u);

  ExtensionEntry e;
  // The first entry has a key and no value, the second a value and no key. The missing value
  // becomes present and empty, and the missing key becomes the empty string.
  ASSERT_TRUE(e.Unmarshal(Hex("0a 03 0a 01 6b 0a 03 12 01 31")).has_value());
  ASSERT_EQ(e.Values.size(), 2u);
  EXPECT_FALSE(e.Values["k"].IsNil());
  EXPECT_TRUE(e.Values["k"].empty());
  EXPECT_EQ(e.Values[""].view(), "1");

  // A map is created before its first entry is read, also when that entry fails.
  ExtensionEntry bad;
  // The entry is two bytes long, but its key claims five.
  EXPECT_FALSE(bad.Unmarshal(Hex("0a 02 0a 05")).has_value());
  EXPECT_FALSE(bad.Values.IsNil());
  EXPECT_TRUE(bad.Values.empty());

  // Absent and empty maps write nothing and decode back absent.
  ClusterStatusWithEndpoints empty;
  // Presence of an empty map cannot be expressed on the wire, so it is lost here, whereas the JSON
  // form keeps it.
  empty.Endpoints.Ensure();
  ClusterStatusWithEndpoints back;
  ASSERT_TRUE(back.Unmarshal(*empty.Marshal()).has_value());
  EXPECT_TRUE(back.Endpoints.IsNil());
}

TEST_F(WireTest, RoundTripKeepsWrittenFields) {
  EndpointStatusWithVo e;
  e.EndpointStatus.CommonStatus.Phase = "waiting";
  e.EndpointStatus.Addresses.push_back(Box(EndpointAddress{}));
  e.EndpointStatus.Addresses[0]->FQDN = "a.example";
  e.EndpointStatus.Backends.push_back(Box(EndpointBackend{}));
  e.EndpointStatus.Backends[0]->Ready = true;
  e.IPsVO = "10.0.0.1";
  EndpointStatusWithVo back;
  ASSERT_TRUE(back.Unmarshal(*e.Marshal()).has_value());
  EXPECT_EQ(back, e);

  Limits l;
  // A quantity travels as text, so the binary suffix comes back as it was given.
  l.CPU = Box(kube::Quantity::MustParse("2Gi"));
  Limits lb;
  ASSERT_TRUE(lb.Unmarshal(*l.Marshal()).has_value());
  ASSERT_TRUE(lb.CPU.has_value());
  EXPECT_EQ(lb.CPU->String(), "2Gi");
  EXPECT_FALSE(lb.RAM.has_value());
}

TEST_F(WireTest, DeepNestingIsBounded) {
  // Nested groups are counted, not recursed: a deep group is skipped without trouble.
  std::vector<std::uint8_t> deep;
  // 5b opens a group for field 11 and 5c closes it, giving 5000 balanced levels.
  for (int i = 0; i < 5000; ++i) deep.push_back(0x5b);
  for (int i = 0; i < 5000; ++i) deep.push_back(0x5c);
  NodeStatus n;
  EXPECT_TRUE(n.Unmarshal(deep).has_value());
}

TEST_F(WireTest, Descriptor) {
  auto d = NodeStatus{}.Descriptor();
  // The index is the zero-based position of the message in its own file.
  EXPECT_EQ(d.index, std::vector<int>{3});
  EXPECT_EQ(d.file.data(), FileDescriptorNode().data());
  EXPECT_EQ(CommonStatus{}.Descriptor().index, std::vector<int>{7});
  EXPECT_EQ(EndpointBackend{}.Descriptor().index, std::vector<int>{5});
  ASSERT_GE(d.file.size(), 2u);
  EXPECT_EQ(d.file[0], 0x1f);  // gzip
  EXPECT_EQ(d.file[1], 0x8b);
}

}  // namespace
}  // namespace trelvix::apis::service::v1

namespace trelvix::apis::service::v1 {
namespace {

// A list element whose length runs past the input is not appended; one whose body fails is
// kept, partly decoded, as an optional record created for a failing field is.
TEST(WireListDecoding, TruncatedElementLeavesNoTrace) {
  // The callable returns the status together with the element count after the failed decode, since
  // the count is what tells the cases apart.
  struct Case {
    const char* name;
    std::function<std::pair<Status, std::size_t>(std::vector<std::uint8_t>)> decode;
    const char* hex;
    std::size_t elements;
  };
  // The message is local to the call, so its list is measured after Unmarshal() has failed and
  // before it goes away.
  auto items = [](std::vector<std::uint8_t> b) {
    ClusterList l;
    auto st = l.Unmarshal(b);
    return std::pair{st, l.Items.size()};
  };
  // The same check for a list of strings, where an element has no body of its own that could fail.
  auto group_by = [](std::vector<std::uint8_t> b) {
    TopologyQuery q;
    auto st = q.Unmarshal(b);
    return std::pair{st, q.GroupBy.size()};
  };
  auto ports = [](std::vector<std::uint8_t> b) {
    EndpointStatus s;
    auto st = s.Unmarshal(b);
    return std::pair{st, s.Ports.size()};
  };
  // In 1a 00 1a 03 the first item is whole and empty and the second claims three bytes that are
  // not there, so one item remains. In 22 80 the length byte announces a continuation that never
  // comes. In 1a 02 0a 05 the port's own two bytes are present, so it is appended, and then its
  // name claims five bytes: the error is the same, but the element stays.
  const Case cases[] = {
      {"items: length past the end", items, "1a 05 0a 00", 0},
      {"items: one whole, one truncated", items, "1a 00 1a 03", 1},
      {"group by: length past the end", group_by, "22 04 61 62", 0},
      {"group by: length varint cut", group_by, "22 80", 0},
      {"ports: length past the end", ports, "1a 02 0a", 0},
      {"ports: body fails inside", ports, "1a 02 0a 05", 1},
  };
  for (const auto& c : cases) {
    auto [st, n] = c.decode(Hex(c.hex));
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().What(), "unexpected EOF") << c.name;
    EXPECT_EQ(n, c.elements) << c.name;
  }
}

}  // namespace
}  // namespace trelvix::apis::service::v1
