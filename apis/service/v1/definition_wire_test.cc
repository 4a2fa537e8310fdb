// Definition messages in the protobuf binary form: golden encodings, decoding rules and
// decoding errors.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "apis/service/v1/definition.pb.h"
#include "apis/service/v1/register.h"
#include "apis/service/v1/test_util.h"
#include "platform/kube/core/register.h"
#include "platform/kube/meta/register.h"

namespace trelvix::apis::service::v1 {
namespace {

using proto::Box;
using proto::RawJSON;
using testing::Cat;
using testing::Hex;

// SetUp runs before each test, so the three Init calls are repeated within one process and have to
// tolerate that.
class DefinitionWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kube::meta::v1::Init();
    kube::core::v1::Init();
    Init();
  }
};

// Each encoding made here is also checked against Size(), so a size calculation that drifts from
// the writer fails even where the bytes look right. A failed Marshal is recorded and gives an
// empty vector, which lets the caller go on without touching a missing value.
template <class M>
std::vector<std::uint8_t> Wire(const M& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(b.value_or(std::vector<std::uint8_t>{}).size(), m.Size());
  return b.value_or(std::vector<std::uint8_t>{});
}

// The closure owns a copy of the message and encodes it only when called. Tables can therefore
// hold messages of different types behind one function type, and the encoding runs inside the loop
// that names the failing case.
template <class M>
std::function<std::vector<std::uint8_t>()> Of(M m) {
  return [m] { return Wire(m); };
}

DefinitionMeta Named(std::string name) {
  DefinitionMeta m;
  m.Name = std::move(name);
  return m;
}

// A tag byte is the field number times 8 plus the wire type: 0a is field 1 with a length, 40 is
// field 8 as a varint. Embedded messages are written even when empty, which is why an empty spec
// gives 0a 02 0a 00, one empty message inside another, while a message made only of plain fields
// gives no bytes.
TEST_F(DefinitionWireTest, GoldenEncodings) {
  DefinitionSpec only_include;
  only_include.OnlyInclude = true;
  DefinitionSpec one_dep;
  // The entry 1a 07 holds the key in 0a 01 61 and the value in 12 02 0a 00. The value has two
  // bytes because an empty RunDependency still writes its embedded reference.
  one_dep.Dependencies["a"] = RunDependency{};
  DefinitionMeta label;
  label.Labels["a"] = "";
  DefinitionMeta extension;
  // A null extension writes the key alone, giving a 3-byte entry, whereas the empty label above
  // still writes its value as 12 00 and has 5 bytes.
  extension.Extensions["a"] = nullptr;
  SettingDefinition setting;
  setting.Name = "port";
  setting.Required = true;
  setting.From = proto::List<proto::Text>{"env", ""};
  RuntimeDefinitionMeta limits;
  // Ensure makes the limits present though empty, and presence alone is enough to write them: 12
  // 00 here, 1a 00 in the preset below.
  limits.Limits.Ensure();
  NodePredefinition preset_limits;
  preset_limits.Limits.Ensure();
  EndpointDefinition exposed;
  exposed.Exposed = true;
  RunDependency wait;
  wait.Wait = true;
  ClusterSizing range;
  // Minimum 1 and Maximum 3 become 18 01 and 20 03 inside the embedded range, four bytes in all,
  // and the unset Initial is left out.
  range.SizingRange.Minimum = 1;
  range.SizingRange.Maximum = 3;
  const struct {
    const char* name;
    std::function<std::vector<std::uint8_t>()> wire;
    const char* hex;
  } cases[] = {
      {"assignment", Of(EndpointAssignment{.Dependency = "db", .Endpoint = "sql"}),
       "0a 02 64 62 12 03 73 71 6c"},
      {"setting with empty from entry", Of(setting),
       "0a 04 70 6f 72 74 10 01 1a 03 65 6e 76 1a 00"},
      {"empty spec", Of(DefinitionSpec{}), "0a 02 0a 00"},
      {"spec only include", Of(only_include), "0a 02 0a 00 40 01"},
      {"spec empty dependency", Of(one_dep), "0a 02 0a 00 1a 07 0a 01 61 12 02 0a 00"},
      {"meta empty label value", Of(label), "12 05 0a 01 61 12 00"},
      {"meta absent extension", Of(extension), "32 03 0a 01 61"},
      {"empty status", Of(DefinitionStatus{}), "0a 00"},
      {"empty node", Of(NodeDefinition{}), "0a 02 0a 00"},
      {"empty cluster", Of(ClusterDefinition{}), "0a 02 0a 00"},
      {"empty runtime meta", Of(RuntimeDefinitionMeta{}), "0a 00"},
      {"empty endpoint", Of(EndpointDefinition{}), "0a 00"},
      {"empty dependency", Of(RunDependency{}), "0a 00"},
      {"empty sizing", Of(ClusterSizing{}), "0a 00"},
      {"sizing range", Of(range), "0a 04 18 01 20 03"},
      {"empty limits in runtime meta", Of(limits), "0a 00 12 00"},
      {"empty limits in preset", Of(preset_limits), "1a 00"},
      {"exposed", Of(exposed), "0a 00 18 01"},
      {"wait", Of(wait), "0a 00 10 01"},
      {"empty assignment", Of(EndpointAssignment{}), ""},
      {"empty override", Of(SettingOverride{}), ""},
      {"empty setting", Of(SettingDefinition{}), ""},
      {"empty operator", Of(Operator{}), ""},
      {"empty meta", Of(DefinitionMeta{}), ""},
      {"empty specific", Of(SpecificSizingDefinition{}), ""},
      {"empty setup", Of(SetupPredefinition{}), ""},
      {"empty preset", Of(NodePredefinition{}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.wire(), Hex(c.hex)) << c.name;
}

// The encoding of an empty Definition serves as a prefix, so the test does not depend on the exact
// metadata bytes. Spec is set after Status but must come out before it, because fields are written
// by number (1a is field 3, 22 is field 4) and not in the order of assignment.
TEST_F(DefinitionWireTest, KindsWriteTheirMetadataAlways) {
  const auto bare = Wire(Definition{});
  ASSERT_GE(bare.size(), 4u);
  EXPECT_EQ(bare[0], 0x0a);
  Definition d;
  d.Status.Ensure();
  EXPECT_EQ(Wire(d), Cat(bare, Hex("22 02 0a 00")));
  d.Spec.Ensure();
  EXPECT_EQ(Wire(d), Cat(bare, Hex("1a 04 0a 02 0a 00 22 02 0a 00")));
}

// Lengths from 128 up need two varint bytes, low seven bits first: 128 is 80 01, and 300 is 2 *
// 128 + 44, hence ac 02.
TEST_F(DefinitionWireTest, LongTextsGrowEveryLengthPrefix) {
  EXPECT_EQ(Wire(EndpointAssignment{.Dependency = std::string(128, 'x')}),
            Cat(Hex("0a 80 01"), std::vector<std::uint8_t>(128, 'x')));
  EXPECT_EQ(Wire(EndpointAssignment{.Endpoint = std::string(300, 'y')}),
            Cat(Hex("12 ac 02"), std::vector<std::uint8_t>(300, 'y')));
  // Each outer length must count the wider prefix inside it. The name takes 128 + 3 = 131 bytes
  // (83 01) with its tag and length, and the message around that takes 131 + 3 = 134 (86 01).
  NodeDefinition n;
  n.RuntimeDefinitionMeta.DefinitionMeta = Named(std::string(128, 'n'));
  EXPECT_EQ(Wire(n), Cat(Hex("0a 86 01 0a 83 01 0a 80 01"), std::vector<std::uint8_t>(128, 'n')));
}

// The names are out of alphabetical order on purpose, so a writer that sorted or reversed the list
// would fail. All Extends entries (2a) come before the Includes entry (32).
TEST_F(DefinitionWireTest, ListsKeepTheirOrder) {
  DefinitionSpec s;
  for (const char* v : {"c", "a", "b"}) {
    s.Extends.push_back(Box(DefinitionReference{.Name = v}));
  }
  s.Includes.push_back(Box(DefinitionReference{.Vendor = "v"}));
  EXPECT_EQ(Wire(s),
            Hex("0a 02 0a 00 2a 03 12 01 63 2a 03 12 01 61 2a 03 12 01 62 32 03 0a 01 76"));
}

// The message takes 4 + 5 = 9 bytes. In a 12-byte buffer MarshalToSizedBuffer fills the last nine
// and MarshalTo the first nine, and the 0xee filler shows that the other three are untouched.
TEST_F(DefinitionWireTest, SizedBufferEndsAtTheEndAndLeavesTheFrontAlone) {
  EndpointAssignment a{.Dependency = "db", .Endpoint = "sql"};
  std::vector<std::uint8_t> buf(12, 0xee);
  auto n = a.MarshalToSizedBuffer(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 9u);
  EXPECT_EQ(buf, Cat(Hex("ee ee ee"), Hex("0a 02 64 62 12 03 73 71 6c")));
  std::vector<std::uint8_t> front(12, 0xee);
  ASSERT_EQ(a.MarshalTo(front).value_or(0), 9u);
  EXPECT_EQ(front, Cat(Hex("0a 02 64 62 12 03 73 71 6c"), Hex("ee ee ee")));
  // One byte too few must be refused before anything is written, so the filler has to survive
  // whole.
  std::vector<std::uint8_t> small(8, 0xee);
  EXPECT_FALSE(a.MarshalToSizedBuffer(small).has_value());
  EXPECT_EQ(small, std::vector<std::uint8_t>(8, 0xee));
  // The hook gets an empty buffer and must return the encoding in storage of its own.
  auto hook = a.XXX_Marshal({}, false);
  ASSERT_TRUE(hook.has_value());
  EXPECT_EQ(*hook, Hex("0a 02 64 62 12 03 73 71 6c"));
  EXPECT_EQ(a.XXX_Size(), 9u);
}

// One row of the error table. The decoder is type-erased so that rows for different messages can
// share one array.
struct Bad {
  const char* name;
  std::function<Status(std::span<const std::uint8_t>)> decode;
  const char* hex;
  const char* error;
};

// Decodes into a fresh message on each call, so no row sees what an earlier one left behind. The
// message is dropped and only the status comes back.
template <class M>
std::function<Status(std::span<const std::uint8_t>)> Into() {
  return [](std::span<const std::uint8_t> d) {
    M m;
    return m.Unmarshal(d);
  };
}

// The wire type is checked before the value is read: the lone tag 11 reports wire type 1 and not
// an unexpected end. Undeclared fields such as 7c, 7e, 7b and 79 (all field 15) take the skipping
// path, which must detect bad groups, unknown wire types and short values itself.
TEST_F(DefinitionWireTest, DecodingErrors) {
  // Some rows sit on numeric limits. The tag 80 80 80 80 40 is 2^34, and shifted right by 3 it is
  // 2^31, which turns negative as a 32-bit field number. Nine 80 bytes and 01 make 2^63, negative
  // as a signed length. In the row on the label value, the entry ends after five bytes, so the
  // five bytes behind it must not be used although the buffer holds them.
  const Bad cases[] = {
      {"version as varint", Into<DefinitionSpec>(), "10 01",
       "proto: wrong wireType = 0 for field Version"},
      {"only include delimited", Into<DefinitionSpec>(), "42 00",
       "proto: wrong wireType = 2 for field OnlyInclude"},
      {"embedded as varint", Into<DefinitionSpec>(), "08 00",
       "proto: wrong wireType = 0 for field RuntimeDefinitionMeta"},
      {"required fixed64", Into<SettingDefinition>(), "11",
       "proto: wrong wireType = 1 for field Required"},
      {"dependency wire type", Into<EndpointAssignment>(), "08 00",
       "proto: wrong wireType = 0 for field Dependency"},
      {"endpoint wire type", Into<EndpointAssignment>(), "10 00",
       "proto: wrong wireType = 0 for field Endpoint"},
      {"items wire type", Into<DefinitionList>(), "1d",
       "proto: wrong wireType = 5 for field Items"},
      {"tag 0", Into<Operator>(), "00", "proto: Operator: illegal tag 0 (wire type 0)"},
      {"negative field number", Into<EndpointAssignment>(), "80 80 80 80 40",
       "proto: EndpointAssignment: illegal tag -2147483648 (wire type 0)"},
      {"end group on declared field", Into<EndpointAssignment>(), "0c",
       "proto: EndpointAssignment: wiretype end group for non-group"},
      {"end group on undeclared field", Into<NodePredefinition>(), "7c",
       "proto: NodePredefinition: wiretype end group for non-group"},
      {"value past end", Into<EndpointAssignment>(), "0a 05 61", "unexpected EOF"},
      {"lone tag", Into<EndpointAssignment>(), "0a", "unexpected EOF"},
      {"length cut", Into<EndpointAssignment>(), "0a 80", "unexpected EOF"},
      {"overflow", Into<EndpointAssignment>(), "0a ff ff ff ff ff ff ff ff ff ff",
       "proto: integer overflow"},
      {"overflow in tag", Into<DefinitionSpec>(), "ff ff ff ff ff ff ff ff ff ff 01",
       "proto: integer overflow"},
      {"length 2^63", Into<EndpointAssignment>(), "0a 80 80 80 80 80 80 80 80 80 01",
       "proto: negative length found during unmarshaling"},
      {"illegal wire type", Into<EndpointAssignment>(), "7e", "proto: illegal wireType 6"},
      {"open group", Into<EndpointAssignment>(), "7b", "unexpected EOF"},
      {"short fixed64", Into<EndpointAssignment>(), "79 01 02 03", "unexpected EOF"},
      {"group end inside entry", Into<DefinitionMeta>(), "12 01 1c",
       "proto: unexpected end of group"},
      {"label value past entry end", Into<DefinitionMeta>(), "12 05 0a 01 61 12 05 61 62 63 64 65",
       "unexpected EOF"},
      {"nested cluster error", Into<DefinitionSpec>(), "22 02 08 00",
       "proto: wrong wireType = 0 for field RuntimeDefinitionMeta"},
      {"nested shared error", Into<ClusterSizing>(), "0a 02 0a 00",
       "proto: wrong wireType = 2 for field Initial"},
  };
  for (const auto& c : cases) {
    auto st = c.decode(Hex(c.hex));
    // This has to stop the test, since the error read on the next line exists only after a
    // failure.
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().What(), c.error) << c.name;
  }
  // Callers tell errors apart with Is and not by text, so the sentinels are checked as well. The
  // overflow and group-end ones belong to this package, while the unexpected end is shared from
  // proto.
  EndpointAssignment a;
  EXPECT_TRUE(a.Unmarshal(Hex("0a ff ff ff ff ff ff ff ff ff ff"))
                  .error()
                  .Is(ErrIntegerOverflowDefinition()));
  EXPECT_TRUE(a.Unmarshal(Hex("0a 05 61")).error().Is(proto::ErrUnexpectedEOF()));
  DefinitionMeta m;
  EXPECT_TRUE(m.Unmarshal(Hex("12 01 1c")).error().Is(ErrUnexpectedGroupEndDefinition()));
}

TEST_F(DefinitionWireTest, FailedDecodingKeepsWhatCameBefore) {
  DefinitionSpec s;
  s.Clusters.push_back(Box(ClusterDefinition{}));
  // The input sets Version to "v", then opens a 10-byte cluster holding the name "a", an empty
  // sizing and the lone tag 08, which fails. The cluster is appended before its content is read,
  // so it stays behind the existing one with the parts decoded so far.
  ASSERT_FALSE(s.Unmarshal(Hex("12 01 76 22 0a 0a 05 0a 03 0a 01 61 12 00 08")).has_value());
  EXPECT_EQ(s.Version, "v");
  ASSERT_EQ(s.Clusters.size(), 2u);
  ASSERT_TRUE(s.Clusters[1]);
  EXPECT_EQ(s.Clusters[1]->GetName(), "a");
  EXPECT_TRUE(s.Clusters[1]->Sizing);

  DefinitionMeta m;
  // The entry has three bytes, but its key claims five with only one left.
  ASSERT_FALSE(m.Unmarshal(Hex("12 03 0a 05 61")).has_value());
  EXPECT_TRUE(m.Labels.has_value());  // made before the entry was read
  EXPECT_TRUE(m.Labels.empty());      // the failed entry is not stored
}

TEST_F(DefinitionWireTest, DecodingStoresAndMerges) {
  EndpointAssignment a;
  ASSERT_TRUE(a.Unmarshal(Hex("0a 02 64 62 12 03 73 71 6c")).has_value());
  EXPECT_EQ(a.Dependency, "db");
  EXPECT_EQ(a.Endpoint, "sql");

  // Empty input is a valid message with no fields set, and it must not create the map.
  DefinitionSpec empty_input;
  ASSERT_TRUE(empty_input.Unmarshal({}).has_value());
  EXPECT_TRUE(empty_input.Dependencies.IsNil());
  EXPECT_EQ(empty_input, DefinitionSpec{});

  // Decoding does not reset the target. The empty embedded status merges into the existing one, so
  // Phase keeps its value.
  DefinitionStatus st;
  st.CommonStatus.Phase = "waiting";
  ASSERT_TRUE(st.Unmarshal(Hex("0a 00")).has_value());
  EXPECT_EQ(st.CommonStatus.Phase, "waiting");

  Definition d;
  // A zero-length field is enough to make an optional message present, while the status, which is
  // not in the input, stays absent.
  ASSERT_TRUE(d.Unmarshal(Hex("1a 00")).has_value());
  ASSERT_TRUE(d.Spec);
  EXPECT_FALSE(d.Status);
  RuntimeDefinitionMeta r;
  ASSERT_TRUE(r.Unmarshal(Hex("12 00")).has_value());
  EXPECT_TRUE(r.Limits);

  // Repeated occurrences behave by kind: the text Version takes the last value, "2", while the
  // clusters "a" and "b" are appended after the one already there.
  DefinitionSpec s;
  s.Clusters.push_back(Box(ClusterDefinition{}));
  ASSERT_TRUE(
      s.Unmarshal(Hex("12 01 31 12 01 32 22 07 0a 05 0a 03 0a 01 61 22 07 0a 05 0a 03 0a 01 62"))
          .has_value());
  EXPECT_EQ(s.Version, "2");
  ASSERT_EQ(s.Clusters.size(), 3u);
  EXPECT_EQ(s.Clusters[1]->GetName(), "a");
  EXPECT_EQ(s.Clusters[2]->GetName(), "b");

  // Sizing comes twice, first with Specific and then with Setup. Both survive because the second
  // occurrence is merged into the first message and does not replace it.
  ClusterDefinition c;
  ASSERT_TRUE(c.Unmarshal(Hex("12 02 12 00 12 02 1a 00")).has_value());
  ASSERT_TRUE(c.Sizing);
  EXPECT_TRUE(c.Sizing->Specific);
  EXPECT_TRUE(c.Sizing->Setup);

  SettingDefinition sd;
  sd.Schema = RawJSON("{}");
  ASSERT_TRUE(sd.Unmarshal(Hex("0a 01 78")).has_value());
  EXPECT_EQ(sd.Schema.view(), "{}");
  // The second decode works on the same object. 22 00 replaces the schema with a present but empty
  // value, and 1a 00 adds an empty text to From instead of being ignored.
  ASSERT_TRUE(sd.Unmarshal(Hex("22 00 1a 00 1a 01 75 10 02")).has_value());
  EXPECT_TRUE(sd.Schema.has_value());
  EXPECT_TRUE(sd.Schema.empty());
  EXPECT_EQ(sd.From, (proto::List<proto::Text>{"", "u"}));
  EXPECT_TRUE(sd.Required);  // any non-zero varint
}

TEST_F(DefinitionWireTest, MapEntries) {
  DefinitionSpec s;
  // "k" with one setting override, then "k" again with wait only: the second replaces.
  ASSERT_TRUE(s.Unmarshal(Hex("1a 0b 0a 01 6b 12 06 0a 00 1a 02 0a 00"
                              "1a 07 0a 01 6b 12 02 10 01"
                              "1a 00 1a 03 0a 01 6e"))
                  .has_value());
  // The four entries leave three keys: "k", the empty key from the zero-length entry 1a 00, and
  // "n", which has a key but no value and gets a default one. The count is checked first because
  // indexing can add a missing key.
  ASSERT_EQ(s.Dependencies.size(), 3u);
  EXPECT_TRUE(s.Dependencies["k"].Wait);
  EXPECT_TRUE(s.Dependencies["k"].Settings.IsNil());
  EXPECT_EQ(s.Dependencies[""], RunDependency{});
  EXPECT_EQ(s.Dependencies["n"], RunDependency{});

  DefinitionMeta m;
  // Entries may lack either half: "e" has no value and stays absent, and the label without a key
  // is stored under the empty text. In the annotation entry the key tag is 08, field 1 as a
  // varint, yet 01 61 is still read as a one-byte text, so inside an entry the field number alone
  // decides.
  ASSERT_TRUE(m.Unmarshal(Hex("32 03 0a 01 65 12 03 12 01 76 1a 03 08 01 61")).has_value());
  ASSERT_EQ(m.Extensions.size(), 1u);
  EXPECT_FALSE(m.Extensions["e"]);
  EXPECT_EQ(m.Labels, (proto::Map<proto::Text>{{"", "v"}}));
  EXPECT_EQ(m.Annotations, (proto::Map<proto::Text>{{"a", ""}}));
}

// The known field follows the skipped one, so a skip that stops a byte early or late would spoil
// it. The inputs use field 15 in each wire type and then field 16, whose tag needs two bytes (80
// 01). The group row nests a second group and holds 0a 00, which must not be taken for the
// message's own field 1.
TEST_F(DefinitionWireTest, UndeclaredFieldsAreSteppedOver) {
  const auto known = Hex("0a 02 64 62");
  for (const char* skip : {"78 01", "79 01 02 03 04 05 06 07 08", "7a 00", "7d 01 02 03 04",
                           "7b 08 01 5b 0a 00 5c 7c", "80 01 05"}) {
    EndpointAssignment a;
    ASSERT_TRUE(a.Unmarshal(Cat(Hex(skip), known)).has_value()) << skip;
    EXPECT_EQ(a, (EndpointAssignment{.Dependency = "db"})) << skip;
  }
}

// Comparing whole objects covers every field set below, including nested boxes, maps and raw JSON,
// so a field added to these messages is only covered once it is given a value here.
TEST_F(DefinitionWireTest, RoundTripOfAFullDefinition) {
  Definition d;
  d.ObjectMeta.Namespace = "acme";
  d.ObjectMeta.Name = "db";
  auto& s = d.Spec.Ensure();
  s.RuntimeDefinitionMeta.DefinitionMeta.Name = "db";
  s.RuntimeDefinitionMeta.DefinitionMeta.Labels["tier"] = "data";
  s.RuntimeDefinitionMeta.DefinitionMeta.Settings.push_back(
      Box(SettingDefinition{.Name = "port",
                            .Required = true,
                            .From = {"env", "user"},
                            .Schema = RawJSON("{\"type\":\"integer\"}")}));
  s.RuntimeDefinitionMeta.DefinitionMeta.Extensions["x"] = Box(ExtensionEntry{});
  s.RuntimeDefinitionMeta.DefinitionMeta.Extensions["x"]->Values["k"] = RawJSON("1");
  s.Version = "1.2.0";
  RunDependency dep;
  dep.DefinitionReference = {.Vendor = "acme", .Name = "kv", .Version = "2.0.0"};
  dep.Settings.push_back(
      Box(SettingOverride{.Name = "n", .From = "value", .Value = RawJSON("\"x\"")}));
  s.Dependencies["kv"] = dep;
  ClusterDefinition c;
  c.RuntimeDefinitionMeta.DefinitionMeta.Name = "main";
  auto& sizing = c.Sizing.Ensure();
  sizing.SizingRange = {.Initial = 1, .Minimum = 1, .Maximum = 3};
  sizing.Setup.Ensure().Initial.push_back(
      Box(NodePredefinition{.Flags = {Box(KeyValue{.Key = "f", .Value = RawJSON("true")})}}));
  c.Provides.push_back(Box(EndpointDefinition{}));
  c.Provides[0]->DefinitionMeta.Name = "sql";
  c.Provides[0]->Network = "direct";
  c.Consumes.push_back(Box(EndpointAssignment{.Dependency = "kv", .Endpoint = "api"}));
  c.Nodes.Ensure().RuntimeDefinitionMeta.DefinitionMeta.Name = "*";
  s.Clusters.push_back(Box(c));
  s.Operator = Box(Operator{.Version = "3"});
  s.OnlyInclude = true;
  d.CommonStatus().Phase = "waiting";

  Definition back;
  ASSERT_TRUE(back.Unmarshal(Wire(d)).has_value());
  EXPECT_EQ(back, d);

  // The second item is an empty Definition, which must still take up a place in the list after
  // decoding.
  DefinitionList l;
  l.Items.push_back(d);
  l.Items.push_back(Definition{});
  DefinitionList lb;
  ASSERT_TRUE(lb.Unmarshal(Wire(l)).has_value());
  EXPECT_EQ(lb, l);
  // Nothing is written for empty lists, maps and raw values, so they come back absent.
  DefinitionList none;
  none.Items.Ensure();
  DefinitionList none_back;
  ASSERT_TRUE(none_back.Unmarshal(Wire(none)).has_value());
  EXPECT_TRUE(none_back.Items.IsNil());
}

// The index gives the position of the message within its proto file, so moving a message there
// changes these numbers.
TEST_F(DefinitionWireTest, Descriptor) {
  EXPECT_EQ(DefinitionList{}.Descriptor().index, std::vector<int>{0});
  EXPECT_EQ(Definition{}.Descriptor().index, std::vector<int>{1});
  EXPECT_EQ(DefinitionMeta{}.Descriptor().index, std::vector<int>{12});
  EXPECT_EQ(NodePredefinition{}.Descriptor().index, std::vector<int>{17});
  const auto file = FileDescriptorDefinition();
  for (const auto& d : {DefinitionList{}.Descriptor(), EndpointAssignment{}.Descriptor(),
                        NodePredefinition{}.Descriptor()}) {
    // Pointers are compared, not contents: all messages and the registry must refer to the same
    // descriptor bytes instead of holding copies.
    EXPECT_EQ(d.file.data(), file.data());
    EXPECT_EQ(d.file.size(), file.size());
  }
  EXPECT_EQ(proto::GlobalRegistry().FindFile("definition.proto").data(), file.data());
}

}  // namespace
}  // namespace trelvix::apis::service::v1
