// The Provision kind and the records of its file: wire form, decoding and its errors, the
// skip routine, text and JSON forms, deep copies and the object contract.

#include <gtest/gtest.h>

#include <functional>

#include "apis/service/v1/provision.pb.h"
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

// Drives the Provision records through their binary, JSON and text forms and checks the results
// against literal bytes and strings. Enc, Json, Dec and FromJson each run one conversion, report a
// failure with its input or error and hand back the result, so the tests can chain them;
// Dec<M>(hex) == value, for instance, closes a round trip. Tests that expect an error call
// Unmarshal or UnmarshalJSON directly instead. Later tests cover copying, deep nesting, the object
// contract and registration. The fixture registers the metadata, core and service schemas before
// each test body.
template <class M>
std::vector<std::uint8_t> Enc(const M& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value());
  // Size computes the length separately from the writing, so a field handled in one and forgotten
  // in the other shows up here.
  EXPECT_EQ(b->size(), m.Size());
  // An encoding failure has already been recorded, so an empty vector lets the rest of the test go
  // on.
  return b.value_or(std::vector<std::uint8_t>{});
}

template <class M>
std::string Json(const M& m) {
  auto j = m.MarshalJSON();
  EXPECT_TRUE(j.has_value()) << j.error().What();
  return j.value_or("");
}

// Decodes spaced hex text into a fresh record. The error text is evaluated on failure alone, since
// gtest skips the streamed message when the check passes.
template <class M>
M Dec(std::string_view hex) {
  M m;
  auto st = m.Unmarshal(Hex(hex));
  EXPECT_TRUE(st.has_value()) << hex << ": " << st.error().What();
  return m;
}

// proto::Map has no at(); a missing key fails the test instead of throwing.
template <class Map>
auto& At(Map& m, std::string_view key) {
  auto it = m.find(key);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_NE(it, m.end()) << key;
  return it->second;
}

// Like Dec, but from JSON. The record is returned even after a failed parse, holding whatever had
// been read by then.
template <class M>
M FromJson(std::string_view text) {
  M m;
  auto st = m.UnmarshalJSON(text);
  EXPECT_TRUE(st.has_value()) << text << ": " << st.error().What();
  return m;
}

// The metadata and core schemas are registered first and the service schemas, through this
// namespace's own Init, last.
class ProvisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kube::meta::v1::Init();
    kube::core::v1::Init();
    Init();
  }
};

TEST_F(ProvisionTest, GoldenEncodingsRoundTrip) {
  struct Case {
    const char* name;
    // The record type is hidden behind std::function, which lets cases of different messages share
    // one array.
    std::function<std::vector<std::uint8_t>()> encode;
    std::function<bool(std::string_view)> decodes_back;
    const char* hex;
  };
  // Each case encodes a value and checks that its bytes decode back to an equal value.
  auto c = [](const char* name, auto value, const char* hex) {
    using M = decltype(value);
    // The value is captured by copy, so each case keeps its own record after the local one is
    // gone.
    return Case{name, [value] { return Enc(value); },
                [value](std::string_view h) { return Dec<M>(h) == value; }, hex};
  };
  ProvisionMeta labels;
  // An empty key and value are still written out: the entry is 0a 00 12 00, four bytes behind the
  // tag 12.
  labels.Labels[""] = "";
  ProvisionMeta annotations;
  annotations.Annotations[""] = "";
  ProvisionMeta ext_absent;
  // An absent value leaves the value field out of the entry, 0a 01 78, while the present but empty
  // one below adds 12 00. This difference is what lets decoding tell the two apart.
  ext_absent.Extensions["x"] = nullptr;
  ProvisionMeta ext_empty;
  ext_empty.Extensions["x"] = Box(ExtensionEntry{});
  MetaDependencyProvision dep_absent;
  dep_absent.Dependencies["a"] = nullptr;
  MetaDependencyProvision dep_empty;
  dep_empty.Dependencies["a"] = Box(MetaDependencyProvision{});
  MetaDependencyProvision settings;
  settings.Settings = RawJSON("{}");
  ProvisionSpec spec_dep;
  spec_dep.Dependencies["a"] = Box(PrimaryDependencyProvision{});
  ProvisionStatus init;
  init.InitComplete = true;
  PrimaryDependencyProvision primary;
  primary.Namespace = "n";
  primary.Actual = "x";
  NodeProvision node;
  node.DNSName = "d";
  node.Minion = "m";
  // Limits becomes present without any quantity. It is then written as 12 00 inside the embedded
  // record, whose length grows from 2 to 4.
  node.RuntimeProvisionMeta.Limits.emplace();

  // Embedded records are written even when empty, one length prefix per level: an empty
  // RuntimeProvisionMeta is 0a 00, and NodeProvision wraps that as 0a 02 0a 00. ProvisionMeta
  // embeds nothing and so encodes to no bytes. In the last case the lengths nest as well: the
  // entry of 7 bytes holds the key in 3 and the value in 4, of which 2 are the value's own body.
  const Case cases[] = {
      c("empty ProvisionMeta", ProvisionMeta{}, ""),
      c("empty RuntimeProvisionMeta", RuntimeProvisionMeta{}, "0a 00"),
      c("empty EndpointProvision", EndpointProvision{}, "0a 00"),
      c("empty NodeProvision", NodeProvision{}, "0a 02 0a 00"),
      c("empty ClusterProvision", ClusterProvision{}, "0a 02 0a 00"),
      c("empty labels pair", labels, "12 04 0a 00 12 00"),
      c("empty annotations pair", annotations, "1a 04 0a 00 12 00"),
      c("extension without value", ext_absent, "32 03 0a 01 78"),
      c("extension with empty value", ext_empty, "32 05 0a 01 78 12 00"),
      c("node with limits", node, "0a 04 0a 00 12 00 12 01 64 1a 01 6d"),
      c("empty ProvisionStatus", ProvisionStatus{}, "0a 00"),
      c("init complete", init, "0a 00 10 01"),
      c("empty ProvisionSpec", ProvisionSpec{}, "0a 02 0a 00 12 00"),
      c("empty PrimaryDependencyProvision", PrimaryDependencyProvision{}, "0a 00"),
      c("primary namespace and actual", primary, "0a 00 1a 01 6e 22 01 78"),
      c("empty MetaDependencyProvision", MetaDependencyProvision{}, ""),
      c("dependency without value", dep_absent, "12 03 0a 01 61"),
      c("dependency with empty value", dep_empty, "12 05 0a 01 61 12 00"),
      c("settings {}", settings, "0a 02 7b 7d"),
      c("spec with one dependency", spec_dep, "0a 02 0a 00 12 00 22 07 0a 01 61 12 02 0a 00"),
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.encode(), Hex(k.hex)) << k.name;
    // Comparing values after the byte check catches a decoder that accepts the bytes but loses the
    // difference between absent and empty.
    EXPECT_TRUE(k.decodes_back(k.hex)) << k.name;
  }
}

TEST_F(ProvisionTest, AbsentElementsAreWrittenEmptyAndReadPresent) {
  ProvisionMeta m;
  // A repeated field has no way to leave out an element without shifting the others, so the absent
  // one is written with length zero and comes back present. For this reason the case cannot be in
  // the round-trip table above.
  m.Flags.push_back(nullptr);
  EXPECT_EQ(Enc(m), Hex("22 00"));
  ProvisionMeta back = Dec<ProvisionMeta>("22 00");
  ASSERT_EQ(back.Flags.size(), 1u);
  EXPECT_TRUE(back.Flags[0].has_value());

  ClusterProvision cp;
  cp.Nodes.push_back(nullptr);
  cp.Endpoints.push_back(nullptr);
  // The bytes are the embedded metadata 0a 02 0a 00, then one empty node 22 00 and one empty
  // endpoint 2a 00.
  EXPECT_EQ(Enc(cp), Hex("0a 02 0a 00 22 00 2a 00"));

  // A null cluster in JSON is an absent element, written as an empty message.
  auto spec = FromJson<ProvisionSpec>(R"({"clusters":[null]})");
  ASSERT_EQ(spec.Clusters.size(), 1u);
  EXPECT_FALSE(spec.Clusters[0].has_value());
  EXPECT_EQ(Enc(spec), Hex("0a 02 0a 00 12 00 1a 00"));
  auto decoded = Dec<ProvisionSpec>("0a 02 0a 00 12 00 1a 00");
  ASSERT_EQ(decoded.Clusters.size(), 1u);
  // The decoded element is a present, empty cluster, unlike the absent one the JSON gave.
  EXPECT_EQ(decoded.Clusters[0], Box(ClusterProvision{}));
}

TEST_F(ProvisionTest, DecodingParticulars) {
  // Map entries: a missing key is "", a missing value is "" (or absent), the later wins.
  EXPECT_EQ(Dec<ProvisionMeta>("12 03 0a 01 6b").Labels, (proto::Map<proto::Text>{{"k", ""}}));
  // The entry holds field 2 alone, the value "v", so it is stored under the empty key.
  EXPECT_EQ(Dec<ProvisionMeta>("12 03 12 01 76").Labels, (proto::Map<proto::Text>{{"", "v"}}));
  EXPECT_EQ(Dec<ProvisionMeta>("12 06 0a 01 6b 12 01 31 12 06 0a 01 6b 12 01 32").Labels,
            (proto::Map<proto::Text>{{"k", "2"}}));
  // An unknown field inside an entry is skipped.
  EXPECT_EQ(Dec<ProvisionMeta>("1a 05 0a 01 6b 18 07").Annotations,
            (proto::Map<proto::Text>{{"k", ""}}));
  // A zero-length settings field is present and empty, and is not written again.
  auto empty_settings = Dec<ProvisionMeta>("2a 00");
  // Nil and empty are separate states of raw JSON. The binary and JSON forms below leave out both,
  // but DeepCopy has to keep them apart.
  EXPECT_FALSE(empty_settings.Settings.IsNil());
  EXPECT_TRUE(empty_settings.Settings.empty());
  EXPECT_EQ(Enc(empty_settings), Hex(""));
  EXPECT_EQ(Json(empty_settings), "{}");
  EXPECT_NE(empty_settings.String().find("Settings:[],"), std::string::npos);
  EXPECT_FALSE(empty_settings.DeepCopy()->Settings.IsNil());

  // The embedded record given twice merges: maps gain entries, strings are replaced.
  auto node = Dec<NodeProvision>(
      "0a 0d 0a 0b 0a 01 61 12 06 0a 01 61 12 01 31"
      "0a 0d 0a 0b 0a 01 62 12 06 0a 01 62 12 01 32");
  EXPECT_EQ(node.GetActual(), "b");
  EXPECT_EQ(node.GetLabels(), (proto::Map<proto::Text>{{"a", "1"}, {"b", "2"}}));

  // Unknown fields are dropped: a varint, a group with a nested group.
  auto skipped = Dec<ProvisionMeta>("38 05 3b 43 44 3c 0a 01 61");
  EXPECT_EQ(skipped.Actual, "a");
  EXPECT_EQ(Enc(skipped), Hex("0a 01 61"));

  // InitComplete is true for any non-zero varint and false for zero.
  EXPECT_TRUE(Dec<ProvisionStatus>("10 02").InitComplete);
  ProvisionStatus st;
  // The flag starts out true, so the false result below cannot be a value the decoder left
  // untouched.
  st.InitComplete = true;
  ASSERT_TRUE(st.Unmarshal(Hex("10 00")).has_value());
  EXPECT_FALSE(st.InitComplete);

  // Field 2 of a primary dependency is not declared and is skipped.
  EXPECT_EQ(Dec<PrimaryDependencyProvision>("12 00"), PrimaryDependencyProvision{});

  // Dependencies: the later entry under a key replaces the earlier one, unmerged; an entry
  // without a key stores its value under "".
  auto deps = Dec<MetaDependencyProvision>(
      "12 09 0a 01 61 12 04 0a 02 7b 7d"
      "12 0a 0a 01 61 12 05 12 03 0a 01 62");
  auto& a = At(deps.Dependencies, "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->Settings.IsNil());
  EXPECT_EQ(a->Dependencies.count("b"), 1u);
  // The entry is zero bytes long, so it has neither key nor value, and the stored value is absent
  // rather than empty.
  auto keyless = Dec<ProvisionSpec>("22 00");
  EXPECT_FALSE(At(keyless.Dependencies, "").has_value());

  // Repeated spec and status fields of the kind merge into one record.
  auto p = Dec<Provision>("22 07 0a 05 0a 03 72 75 6e 22 06 0a 04 12 02 6e 6f");
  ASSERT_TRUE(p.Status.has_value());
  EXPECT_EQ(p.Status->GetPhase(), "run");
  EXPECT_EQ(p.Status->GetReason(), "no");
}

TEST_F(ProvisionTest, DecodingErrors) {
  using Decode = std::function<Status(std::span<const std::uint8_t>)>;
  // The argument serves for its type alone. The returned function decodes into a new record on
  // each call, so no case sees what another left behind.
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
  // The first byte holds the field number times 8 plus the wire type: 08 is field 1 as a varint,
  // 0c is field 1 with the group-end type 4, and 3e is field 7 with the undefined type 6. In the
  // case 12 03 1a 05 the input does hold the five bytes announced, but the entry ends after the
  // first of them. The long length in the last case is nine times ff and 01, which read as a
  // signed number is -1.
  const Case cases[] = {
      {"08 00", "proto: wrong wireType = 0 for field RuntimeProvisionMeta", as(ClusterProvision{})},
      {"00", "proto: ProvisionMeta: illegal tag 0 (wire type 0)", as(ProvisionMeta{})},
      {"0c", "proto: ProvisionMeta: wiretype end group for non-group", as(ProvisionMeta{})},
      {"3e", "proto: illegal wireType 6", as(ProvisionMeta{})},
      {"10 00", "proto: wrong wireType = 0 for field DNSName", as(NodeProvision{})},
      {"18 00", "proto: wrong wireType = 0 for field DNSName", as(EndpointProvision{})},
      {"10 00", "proto: wrong wireType = 0 for field Limits", as(RuntimeProvisionMeta{})},
      {"28 00", "proto: wrong wireType = 0 for field Settings", as(ProvisionMeta{})},
      {"12 00", "proto: wrong wireType = 2 for field InitComplete", as(ProvisionStatus{})},
      {"20 00", "proto: wrong wireType = 0 for field Dependencies", as(ProvisionSpec{})},
      {"10 00", "proto: wrong wireType = 0 for field DefinitionReference", as(ProvisionSpec{})},
      {"20 00", "proto: wrong wireType = 0 for field Actual", as(PrimaryDependencyProvision{})},
      {"10 00", "proto: wrong wireType = 0 for field Dependencies", as(MetaDependencyProvision{})},
      {"18 00", "proto: wrong wireType = 0 for field Spec", as(Provision{})},
      {"18 00", "proto: wrong wireType = 0 for field Items", as(ProvisionList{})},
      {"0c", "proto: ProvisionList: wiretype end group for non-group", as(ProvisionList{})},
      {"0a 05 61", "unexpected EOF", as(ProvisionMeta{})},
      // A field skipped inside an entry must end within it.
      {"12 03 1a 05 61 62 63 64 65", "unexpected EOF", as(ProvisionMeta{})},
      {"0a ff ff ff ff ff ff ff ff ff 01", "proto: negative length found during unmarshaling",
       as(ProvisionMeta{})},
  };
  for (const auto& c : cases) {
    auto st = c.decode(Hex(c.input));
    // Fatal, because error() may be read only when there is no value.
    ASSERT_FALSE(st.has_value()) << c.input;
    EXPECT_EQ(st.error().What(), c.want) << c.input;
  }
  ProvisionMeta m;
  // Eleven bytes with the continuation bit set run past the ten that a 64-bit varint can take.
  auto st = m.Unmarshal(Hex("ff ff ff ff ff ff ff ff ff ff ff"));
  ASSERT_FALSE(st.has_value());
  // Is matches the shared error value, so callers can recognise this error without comparing its
  // text.
  EXPECT_TRUE(st.error().Is(ErrIntegerOverflowProvision()));

  // A failing entry is not stored; what came before it stays.
  ProvisionMeta partial;
  // Actual is read first, then an extension entry with key "x" whose one-byte value 00 is an
  // illegal tag. The error names the inner message, ExtensionEntry, where decoding stopped.
  auto bad = partial.Unmarshal(Hex("0a 01 61 32 06 0a 01 78 12 01 00"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "proto: ExtensionEntry: illegal tag 0 (wire type 0)");
  EXPECT_EQ(partial.Actual, "a");
  EXPECT_EQ(partial.Extensions.count("x"), 0u);
}

TEST_F(ProvisionTest, SkipRoutine) {
  struct Case {
    const char* input;
    // Number of bytes that the first field takes, its tag included; it is not compared when an
    // error is expected.
    std::int64_t want;
    const char* error;
  };
  // Sizes are the tag plus the body: 08 96 01 is 1 + 2, the fixed 64-bit field 1 + 8 and the fixed
  // 32-bit field 1 + 4. The length 05 gives 2 + 5 = 7 although just two bytes are there. The group
  // case holds a varint and a nested group and counts through its own end tag, 6 bytes.
  const Case cases[] = {
      {"08 96 01", 3, nullptr},
      {"09 01 02 03 04 05 06 07 08", 9, nullptr},
      {"0d 01 02 03 04", 5, nullptr},
      {"0a 02 61 62", 4, nullptr},
      {"0a 05", 7, nullptr},  // the caller checks the length against the input
      {"0b 10 01 13 14 0c", 6, nullptr},
      {"0c", 0, "proto: unexpected end of group"},
      {"0e", 0, "proto: illegal wireType 6"},
      {"0f", 0, "proto: illegal wireType 7"},
      {"0b 10 01", 0, "unexpected EOF"},
      {"08", 0, "unexpected EOF"},
      {"ff ff ff ff ff ff ff ff ff ff ff", 0, "proto: integer overflow"},
      {"0a ff ff ff ff ff ff ff ff ff 01", 0, "proto: negative length found during unmarshaling"},
  };
  for (const auto& c : cases) {
    auto n = skipProvision(Hex(c.input));
    if (c.error == nullptr) {
      ASSERT_TRUE(n.has_value()) << c.input << ": " << n.error().What();
      EXPECT_EQ(*n, c.want) << c.input;
    } else {
      ASSERT_FALSE(n.has_value()) << c.input;
      EXPECT_EQ(n.error().What(), c.error) << c.input;
    }
  }
  EXPECT_TRUE(skipProvision(Hex("0c")).error().Is(ErrUnexpectedGroupEndProvision()));
}

TEST_F(ProvisionTest, TextForms) {
  constexpr std::string_view kEmptyMeta =
      "ProvisionMeta{Actual:,Labels:map[string]string{},Annotations:map[string]string{},"
      "Flags:[]*KeyValue{},Settings:[],Extensions:map[string]*ExtensionEntry{},}";
  ProvisionMeta sorted;
  // Printed maps are in byte order of their keys, so "B" comes before "a" and "b" whatever the
  // insertion order.
  sorted.Labels["b"] = "3";
  sorted.Labels["a"] = "1";
  sorted.Labels["B"] = "2";
  sorted.Flags.push_back(nullptr);
  // Raw JSON prints as decimal byte values: the text 1 is [49], and {} is [123 125].
  sorted.Flags.push_back(Box(KeyValue{.Key = "k", .Value = RawJSON("1")}));
  sorted.Extensions["x"] = nullptr;
  sorted.Settings = RawJSON("{}");
  ClusterProvision cluster;
  cluster.Name = "c";
  cluster.Nodes.push_back(nullptr);
  cluster.Nodes.push_back(Box(NodeProvision{.DNSName = "n"}));
  ProvisionSpec spec;
  spec.DefinitionReference = {.Vendor = "v", .Name = "db", .Version = "1"};
  spec.Dependencies["b"] = nullptr;
  spec.Dependencies["a"] = Box(PrimaryDependencyProvision{.Namespace = "ns"});
  // The arrow reaches into the boxed value, and the member named like its type is the embedded
  // record that holds the nested dependencies.
  spec.Dependencies["a"]->MetaDependencyProvision.Dependencies["z"] = nullptr;
  ProvisionList list;
  list.Items.emplace_back();

  // The doubled braces in the fmt::format strings stand for single ones; the plain {} is where
  // kEmptyMeta goes in. The outermost record prints with a leading &, an embedded one without.
  const std::pair<std::string, std::string> exact[] = {
      {NodeProvision{}.String(),
       fmt::format("&NodeProvision{{RuntimeProvisionMeta:RuntimeProvisionMeta{{ProvisionMeta:{},"
                   "Limits:nil,}},DNSName:,Minion:,}}",
                   kEmptyMeta)},
      {EndpointProvision{}.String(),
       fmt::format("&EndpointProvision{{ProvisionMeta:{},Name:,DNSName:,}}", kEmptyMeta)},
      {sorted.String(),
       "&ProvisionMeta{Actual:,Labels:map[string]string{B: 2,a: 1,b: 3,},"
       "Annotations:map[string]string{},Flags:[]*KeyValue{nil,&KeyValue{Key:k,Value:[49],},},"
       "Settings:[123 125],Extensions:map[string]*ExtensionEntry{x: nil,},}"},
      {ProvisionStatus{}.String(),
       "&ProvisionStatus{CommonStatus:{ },InitComplete:false,Progress:,}"},
      {MetaDependencyProvision{.Settings = RawJSON("{}")}.String(),
       "&MetaDependencyProvision{Settings:[123 125],"
       "Dependencies:map[string]*MetaDependencyProvision{},}"},
  };
  for (const auto& [got, want] : exact) EXPECT_EQ(got, want);

  // These texts contain long metadata, so the test looks for the telling parts. The list shows
  // that items held by value print without the & that boxed nodes get.
  const std::pair<std::string, std::string_view> parts[] = {
      {cluster.String(),
       "Name:c,Target:,Nodes:[]*NodeProvision{nil,&NodeProvision{RuntimeProvisionMeta:"},
      {cluster.String(), "DNSName:n,Minion:,},},Endpoints:[]*EndpointProvision{},}"},
      {spec.String(), "&ProvisionSpec{RuntimeProvisionMeta:RuntimeProvisionMeta{ProvisionMeta:"},
      {spec.String(), "DefinitionReference:{v db 1},Clusters:[]*ClusterProvision{},"},
      {spec.String(),
       "Dependencies:map[string]*PrimaryDependencyProvision{a: &PrimaryDependencyProvision{"
       "MetaDependencyProvision:MetaDependencyProvision{Settings:[],"
       "Dependencies:map[string]*MetaDependencyProvision{z: nil,},},Namespace:ns,Actual:,},"
       "b: nil,},}"},
      {list.String(), "&ProvisionList{TypeMeta:{ },ListMeta:{"},
      {list.String(), "Items:[]Provision{Provision{TypeMeta:{ },ObjectMeta:{"},
      {Provision{}.String(), "Spec:nil,Status:nil,}"},
  };
  for (const auto& [got, want] : parts) EXPECT_NE(got.find(want), std::string::npos) << got;
  // The free function accepts an absent box, on which the member String could not be called.
  EXPECT_EQ(proto::String(Box<NodeProvision>()), "nil");
}

TEST_F(ProvisionTest, JsonForms) {
  // Key order follows the fields, embedded records' keys in their place; settings is the
  // JSON value itself; a present Limits without quantities is an empty object.
  const std::string node =
      R"({"actual":"a","labels":{"l":"1"},"annotations":{"n":"2"},"flags":[null,{"key":"k","value":[1]}],)"
      R"("settings":{"s":true},"extensions":{"e":null,"f":{"values":{"v":1}}},"limits":{},)"
      R"("dnsName":"d","minion":"m"})";
  auto n = FromJson<NodeProvision>(node);
  // The same text serves as input and expected output, so the check covers key order and the kept
  // nulls as well as the values.
  EXPECT_EQ(Json(n), node);
  ASSERT_EQ(n.GetFlags().size(), 2u);
  EXPECT_FALSE(n.GetFlags()[0].has_value());
  EXPECT_FALSE(At(n.GetExtensions(), "e").has_value());
  EXPECT_TRUE(n.GetLimits().has_value());
  // Once Limits is absent its key must vanish, whereas the present, empty one above was written as
  // {}.
  n.RuntimeProvisionMeta.Limits.reset();
  EXPECT_EQ(Json(n).find("limits"), std::string::npos);

  const std::string cluster =
      R"({"actual":"c","limits":{"cpu":"500m"},"name":"east","target":"t",)"
      R"("nodes":[{"dnsName":"n1"},null],"endpoints":[{"actual":"e","name":"http","dnsName":"x"}]})";
  // Actual and limits come from the embedded metadata, yet they stand at the same level as name
  // and target.
  EXPECT_EQ(Json(FromJson<ClusterProvision>(cluster)), cluster);

  const std::string spec =
      R"({"actual":"s","settings":[1,2],"vendor":"v","name":"db","version":"1.0",)"
      R"("clusters":[null],"dependencies":{"a":null,"b":{"settings":{"x":1},)"
      R"("dependencies":{"c":{"dependencies":{"d":null}}},"namespace":"ns","actual":"b1"}}})";
  auto s = FromJson<ProvisionSpec>(spec);
  EXPECT_EQ(Json(s), spec);
  EXPECT_EQ(s.Pretty(), "v/db@1.0");
  EXPECT_EQ(s.Self(), "v/db");
  EXPECT_EQ(s.GetName(), "db");
  // Equal addresses show that the accessor returns a reference to the member and not a copy, so a
  // write through it would reach the spec.
  EXPECT_EQ(&s.GetDefinitionReference(), &s.DefinitionReference);
  EXPECT_EQ(s.GetActual(), "s");
  auto& b = At(s.GetDependencies(), "b");
  EXPECT_EQ(b->GetSettings(), RawJSON(R"({"x":1})"));
  // The null at the bottom of the tree is stored as a key with an absent value, two levels below
  // "b".
  EXPECT_FALSE(At(At(b->GetDependencies(), "c")->Dependencies, "d").has_value());
  EXPECT_EQ(Json(ProvisionSpec{}), "{}");

  const std::string status =
      R"({"phase":"error","reason":"r","initComplete":true,"progress":"3/4"})";
  EXPECT_EQ(Json(FromJson<ProvisionStatus>(status)), status);
  EXPECT_EQ(Json(ProvisionStatus{}), "{}");

  // Type and object metadata are always written; items is null when absent.
  EXPECT_EQ(Json(Provision{}), R"({"metadata":{"creationTimestamp":null}})");
  ProvisionList list;
  EXPECT_EQ(Json(list), R"({"metadata":{},"items":null})");
  // Ensure makes the list present without adding an item, which changes the output from null to
  // [].
  list.Items.Ensure();
  EXPECT_EQ(Json(list), R"({"metadata":{},"items":[]})");

  Provision bad;
  // Clusters is a list, so an object in its place must be refused, even an empty one.
  auto st = bad.UnmarshalJSON(R"({"spec":{"clusters":{}}})");
  EXPECT_FALSE(st.has_value());
}

TEST_F(ProvisionTest, DeepCopySharesNothing) {
  const std::string text =
      R"({"metadata":{"name":"p","namespace":"shop","creationTimestamp":null,"labels":{"a":"1"}},)"
      R"("spec":{"labels":{"l":"1"},"flags":[{"key":"k","value":1},null],"settings":{"s":1},)"
      R"("extensions":{"e":{"values":{"v":[1]}},"n":null},"limits":{"cpu":"1"},)"
      R"("clusters":[{"name":"c","nodes":[{"dnsName":"d"},null]},null],)"
      R"("dependencies":{"a":null,"b":{"settings":{},"dependencies":{"c":{"dependencies":{"d":null}}}}}},)"
      R"("status":{"phase":"ok","initComplete":true}})";
  auto p = FromJson<Provision>(text);
  // Presence without entries does not show in the JSON, so the text comparison at the end still
  // holds; the IsNil check on the copy covers it instead.
  p.Spec->RuntimeProvisionMeta.ProvisionMeta.Annotations.Ensure();  // present and empty
  auto copy = p.DeepCopy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, p);
  EXPECT_FALSE(copy->Spec->GetAnnotations().IsNil());
  // Absent values have to stay absent in the copy, at the top of the dependency tree and at its
  // bottom.
  EXPECT_FALSE(At(copy->Spec->Dependencies, "a").has_value());
  auto& b = At(copy->Spec->Dependencies, "b");
  auto& c = At(b->GetDependencies(), "c");
  EXPECT_FALSE(At(c->Dependencies, "d").has_value());

  // The edits below go through the copy at each kind of nesting: maps, boxed elements, raw JSON
  // bytes, limits and the dependency tree. Whatever the copy still shared with the original would
  // change the original's JSON.
  copy->ObjectMeta.Labels["a"] = "changed";
  copy->Spec->GetLabels()["l"] = "changed";
  // Overwrites one byte in place, which shows a shared buffer where assigning a new value might
  // not.
  copy->Spec->GetFlags()[0]->Value.Ensure()[0] = '2';
  copy->Spec->GetSettings().Ensure()[0] = '[';
  At(At(copy->Spec->GetExtensions(), "e")->Values, "v").Ensure()[0] = '{';
  copy->Spec->GetLimits()->CPU.reset();
  copy->Spec->Clusters[0]->Nodes[0]->DNSName = "changed";
  c->Dependencies["e"] = nullptr;
  b->MetaDependencyProvision.Settings.Ensure().push_back(' ');
  copy->Status->CommonStatus.Phase = "changed";
  EXPECT_EQ(Json(p), text);

  ProvisionList list;
  list.Items.push_back(p);
  // The list is tested the other way round: the original changes after copying and the copy must
  // keep its clusters.
  auto list_copy = list.DeepCopyObject();
  list.Items[0].Spec->Clusters.clear();
  // The copy comes back as the general runtime object. A cast to a reference throws if its real
  // type is not ProvisionList, so a wrong type cannot pass unnoticed.
  EXPECT_EQ(Json(dynamic_cast<ProvisionList&>(*list_copy).Items[0]), text);
  EXPECT_FALSE(Box<Provision>().DeepCopy().has_value());
  EXPECT_EQ(DeepCopyObject(Box<Provision>()), nullptr);
  // The result converts to false because it holds no object, though it still names the type
  // Provision.
  EXPECT_FALSE(DeepCopyClientObject(Box<Provision>()));
}

// The dependency tree is the one recursive record of the file: a deep tree works in every
// form, and input nested past the decoders' bound is refused instead of exhausting the stack.
TEST_F(ProvisionTest, DeepDependencyTrees) {
  // Builds the bytes from the innermost record outwards, since each length prefix depends on the
  // finished content. One level gives 12 04 0a 00 12 00: an entry with an empty key and an empty
  // value.
  auto wire_tree = [](int levels) {
    std::vector<std::uint8_t> inner;
    auto prefixed = [](std::uint8_t tag, const std::vector<std::uint8_t>& body) {
      std::vector<std::uint8_t> out{tag};
      // Writes the length as a varint, seven bits at a time with the low ones first. A length of
      // 300 becomes ac 02, and 0 still yields one byte because the exit test comes after the
      // write.
      for (std::size_t n = body.size(); ; n >>= 7) {
        out.push_back(static_cast<std::uint8_t>((n & 0x7f) | (n >= 0x80 ? 0x80 : 0)));
        if (n < 0x80) break;
      }
      out.insert(out.end(), body.begin(), body.end());
      return out;
    };
    for (int i = 0; i < levels; ++i) {
      // The empty key is written out as 0a 00 because our encoder does so too; without it the byte
      // comparison below would fail.
      auto entry = testing::Cat(Hex("0a 00"), prefixed(0x12, inner));
      inner = prefixed(0x12, entry);
    }
    return inner;
  };
  // One level is {"dependencies":{"":null}}, hence two closing braces for each.
  auto json_tree = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"dependencies":{"":)";
    s += "null";
    for (int i = 0; i < levels; ++i) s += "}}";
    return s;
  };

  MetaDependencyProvision deep;
  ASSERT_TRUE(deep.Unmarshal(wire_tree(300)).has_value());
  // The lengths at this depth take more than one byte, so the encoder's sizes must be right at
  // each of the 300 levels.
  EXPECT_EQ(Enc(deep), wire_tree(300));
  EXPECT_EQ(*deep.DeepCopy(), deep);
  EXPECT_EQ(FromJson<MetaDependencyProvision>(Json(deep)), deep);
  EXPECT_FALSE(deep.String().empty());

  MetaDependencyProvision hostile;
  // The error must come back as a normal result. Without a depth bound, the recursion would grow
  // the stack with the input.
  auto st = hostile.Unmarshal(wire_tree(2000));
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().What().find("nesting deeper"), std::string::npos) << st.error().What();
  // The JSON decoder has to enforce its own bound, as it does not go through the binary one.
  auto js = hostile.UnmarshalJSON(json_tree(2000));
  ASSERT_FALSE(js.has_value());
  EXPECT_NE(js.error().What().find("nesting deeper"), std::string::npos) << js.error().What();
}

TEST_F(ProvisionTest, ObjectContract) {
  Provision p;
  Object& obj = p;
  EXPECT_FALSE(p.GetStatus().has_value());
  // Asking for the common status creates an empty status when there is none, so even this read
  // changes the object.
  auto& first = obj.CommonStatus();
  ASSERT_TRUE(p.GetStatus().has_value());
  // The status created this way is visible in the JSON as an empty object.
  EXPECT_EQ(Json(p), R"({"metadata":{"creationTimestamp":null},"status":{}})");
  first.Phase = "waiting";
  first.Reason = "dependency";
  auto& second = obj.CommonStatus();
  // The second call must return the same record. A fresh one would lose the phase and leave the
  // first reference dangling.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(p.Status->GetPhase(), "waiting");
  EXPECT_EQ(p.Status->GetReason(), "dependency");

  // A present status is reached, not replaced.
  Provision q;
  // Progress lies outside the common part, so it would be lost if the call replaced the status
  // instead of reaching into it.
  q.Status.emplace().Progress = "1/2";
  static_cast<Object&>(q).CommonStatus().Phase = "error";
  EXPECT_EQ(q.Status->Progress, "1/2");

  obj.SetNamespace("shop");
  // The instance namespace is the object's own metadata namespace, so setting it through the
  // contract is enough.
  EXPECT_EQ(p.GetInstanceNamespace(), "shop");
  EXPECT_EQ(GetInstanceNamespace(Box<Provision>(p)), "shop");
  EXPECT_EQ(GetInstanceNamespace(Box<Provision>()), "");

  kube::meta::v1::OwnerReference owner;
  owner.APIVersion = "v1";
  owner.Kind = "State";
  owner.Name = "s";
  owner.UID = "u";
  // The references are set through the base interface and must appear in the JSON of the concrete
  // kind, which shows that both use the same metadata.
  obj.SetOwnerReferences({owner});
  EXPECT_NE(Json(p).find(
                R"("ownerReferences":[{"apiVersion":"v1","kind":"State","name":"s","uid":"u"}])"),
            std::string::npos)
      << Json(p);
  EXPECT_EQ(obj.GetOwnerReferences().at(0).Name, "s");

  auto copy = p.DeepCopyClientObject();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy.type, std::type_index(typeid(Provision)));
  // The copy is held as a general client object; the cast proves that its real type is Provision
  // and not a base.
  auto* cp = dynamic_cast<Provision*>(copy.object.get());
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(*cp, p);
  // The path holds positions counted from zero, so 1 is the second message of the file, after
  // ProvisionList.
  EXPECT_EQ(Provision{}.Descriptor().index, std::vector<int>{1});
  EXPECT_EQ(RuntimeProvisionMeta{}.Descriptor().index, std::vector<int>{10});
}

TEST_F(ProvisionTest, Registration) {
  // The file's messages and map entries in order, then its descriptor.
  std::vector<std::string> names;
  bool in_file = false;
  // The registry also holds other files' entries, so collecting starts at this file's first
  // message and stops at its file entry. The name is added before the break, which puts
  // provision.proto last in the list.
  for (const auto& e : proto::GlobalRegistry().Events()) {
    if (e.name == "corvane.service.v1.ProvisionList") in_file = true;
    if (!in_file) continue;
    names.push_back(e.name);
    if (e.kind == proto::Registry::Event::kFile) break;
  }
  // Map entries follow the message that holds them, in order of name and not of field:
  // annotations, extensions, labels.
  const std::vector<std::string> want = {
      "corvane.service.v1.ProvisionList",
      "corvane.service.v1.Provision",
      "corvane.service.v1.ProvisionSpec",
      "corvane.service.v1.ProvisionSpec.DependenciesEntry",
      "corvane.service.v1.ProvisionStatus",
      "corvane.service.v1.ClusterProvision",
      "corvane.service.v1.NodeProvision",
      "corvane.service.v1.EndpointProvision",
      "corvane.service.v1.PrimaryDependencyProvision",
      "corvane.service.v1.MetaDependencyProvision",
      "corvane.service.v1.MetaDependencyProvision.DependenciesEntry",
      "corvane.service.v1.ProvisionMeta",
      "corvane.service.v1.ProvisionMeta.AnnotationsEntry",
      "corvane.service.v1.ProvisionMeta.ExtensionsEntry",
      "corvane.service.v1.ProvisionMeta.LabelsEntry",
      "corvane.service.v1.RuntimeProvisionMeta",
      "provision.proto",
  };
  EXPECT_EQ(names, want);
  // Maps of messages hold boxes, since a value may be absent, while the label map holds plain
  // text.
  const std::pair<const char*, std::type_index> maps[] = {
      {"corvane.service.v1.ProvisionSpec.DependenciesEntry",
       typeid(proto::Map<Box<PrimaryDependencyProvision>>)},
      {"corvane.service.v1.MetaDependencyProvision.DependenciesEntry",
       typeid(proto::Map<Box<MetaDependencyProvision>>)},
      {"corvane.service.v1.ProvisionMeta.ExtensionsEntry", typeid(proto::Map<Box<ExtensionEntry>>)},
      {"corvane.service.v1.ProvisionMeta.LabelsEntry", typeid(proto::Map<proto::Text>)},
  };
  for (const auto& [name, type] : maps) {
    auto* m = proto::GlobalRegistry().FindMap(name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->type, type) << name;
  }

  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  for (const char* kind : {"Provision", "ProvisionList"}) {
    EXPECT_TRUE(scheme.Recognizes(SchemeGroupVersion().WithKind(kind))) << kind;
  }
  // Looks up in the other direction, from the C++ type to its kinds, and expects exactly one, so a
  // second registration of the type would fail here.
  auto kinds = scheme.KindsFor<Provision>();
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(*kinds,
            std::vector<kube::GroupVersionKind>{SchemeGroupVersion().WithKind("Provision")});
}

}  // namespace
}  // namespace trelvix::apis::service::v1
