// The Config kind and its metadata records: golden encodings, the map rules, decoding
// errors, text form with masked credentials, JSON form, deep copies and the object contract.

#include <gtest/gtest.h>

#include "apis/service/v1/config.pb.h"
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
using Bytes = std::vector<std::uint8_t>;

// gtest runs SetUp before each test, so the three Init calls repeat within one process and have to
// tolerate that. The metadata and core packages come ahead of the package under test.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kube::meta::v1::Init();
    kube::core::v1::Init();
    Init();
  }
};

template <class M>
Bytes Wire(const M& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

template <class M>
std::string Json(const M& m) {
  auto j = m.MarshalJSON();
  EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().What());
  return j.value_or("");
}

// Decodes into a fresh record, so nothing merges with earlier content. On failure it still returns
// whatever was decoded up to the error, so inputs meant to fail go through Unmarshal or DecodeAs
// instead.
template <class M>
M Decoded(const Bytes& b) {
  M m;
  auto st = m.Unmarshal(b);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().What());
  return m;
}

using Decoder = Status (*)(std::span<const std::uint8_t>);
// Drops the decoded record and keeps the status. Each instantiation has the same plain signature,
// so one table can hold decoders of different records as Decoder pointers.
template <class M>
Status DecodeAs(std::span<const std::uint8_t> b) {
  M m;
  return m.Unmarshal(b);
}

OwnedValue Owned(std::string_view value, std::string owner, std::string_view reason) {
  OwnedValue v;
  v.Value = RawJSON(value);
  v.Owner = std::move(owner);
  v.Reason = proto::Bytes(reason);
  return v;
}

const std::string kEmptyMeta =
    "ConfigMeta{Actual:,Labels:map[string]*OwnedValue{},Annotations:map[string]*OwnedValue{},"
    "Flags:map[string]*OwnedValue{},Settings:map[string]*OwnedValue{},"
    "Extensions:map[string]*ConfigExtension{},}";
// Has to stay below kEmptyMeta: objects at namespace scope in one source file are initialised in
// the order of their definitions, and this one reads the other.
const std::string kEmptyRuntime =
    "ConfigRuntimeMeta{ConfigMeta:" + kEmptyMeta + ",Limits:map[string]*OwnedValue{},}";
// An embedded record prints under its label, which is its type's name.
const std::string kEmptyRuntimeField = "ConfigRuntimeMeta:" + kEmptyRuntime;

TEST_F(ConfigTest, GoldenEncodings) {
  // An absent value and an empty one must stay distinguishable. Both entries carry the key as 0a
  // 01 6b, three bytes; the present value adds 12 00, which raises the entry length from 3 to 5.
  ConfigExtension absent_value, empty_value;
  absent_value.Values["k"] = nullptr;
  empty_value.Values["k"] = Box(OwnedValue{});
  ConfigMeta empty_key;
  empty_key.Annotations[""] = Box(OwnedValue{});
  ConfigMeta empty_maps;
  empty_maps.Labels.Ensure();
  empty_maps.Extensions.Ensure();
  InstanceConfig nil_cluster;
  nil_cluster.Clusters.push_back(nullptr);
  ClusterConfig nil_elements;
  nil_elements.Nodes.push_back(nullptr);
  nil_elements.Endpoints.push_back(nullptr);
  // The definition entry holds the key in 3 bytes, then 12 06 and a 6-byte value: 3 + 2 + 6 = 11,
  // the 0b after tag 1a. The credential without a value is its key alone, length 3.
  InstanceConfig maps;
  maps.Definition["d"] = Box(Owned("1", "o", ""));
  maps.Credentials["c"] = nullptr;

  struct Case {
    const char* name;
    Bytes got;
    std::size_t size;
    std::string_view want;
  };
  // Embedded records are written even when empty. In 0a 02 0a 00 the outer field 1 is the runtime
  // meta, two bytes long, and those bytes are its own field 1, an empty ConfigMeta. ConfigMeta
  // itself embeds nothing, so it encodes to nothing.
  const Case cases[] = {
      {"absent value", Wire(absent_value), absent_value.Size(), "0a 03 0a 01 6b"},
      {"empty value", Wire(empty_value), empty_value.Size(), "0a 05 0a 01 6b 12 00"},
      {"empty key", Wire(empty_key), empty_key.Size(), "1a 04 0a 00 12 00"},
      {"empty maps", Wire(empty_maps), empty_maps.Size(), ""},
      {"ConfigMeta", Wire(ConfigMeta{}), ConfigMeta{}.Size(), ""},
      {"ConfigExtension", Wire(ConfigExtension{}), ConfigExtension{}.Size(), ""},
      {"ConfigRuntimeMeta", Wire(ConfigRuntimeMeta{}), ConfigRuntimeMeta{}.Size(), "0a 00"},
      {"InstanceConfig", Wire(InstanceConfig{}), InstanceConfig{}.Size(), "0a 02 0a 00"},
      {"ClusterConfig", Wire(ClusterConfig{}), ClusterConfig{}.Size(), "0a 02 0a 00"},
      {"NodeConfig", Wire(NodeConfig{}), NodeConfig{}.Size(), "0a 02 0a 00"},
      {"EndpointConfig", Wire(EndpointConfig{}), EndpointConfig{}.Size(), "0a 00"},
      {"ConfigStatus", Wire(ConfigStatus{}), ConfigStatus{}.Size(), "0a 00"},
      {"absent cluster", Wire(nil_cluster), nil_cluster.Size(), "0a 02 0a 00 2a 00"},
      {"absent node and endpoint", Wire(nil_elements), nil_elements.Size(),
       "0a 02 0a 00 1a 00 22 00"},
      {"instance maps", Wire(maps), maps.Size(),
       "0a 02 0a 00 1a 0b 0a 01 64 12 06 0a 01 31 12 01 6f 22 03 0a 01 63"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, Hex(c.want)) << c.name;
    EXPECT_EQ(c.size, Hex(c.want).size()) << c.name;
  }
}

TEST_F(ConfigTest, MapRules) {
  // Both worked examples decode back to the maps they came from.
  auto absent = Decoded<ConfigExtension>(Hex("0a 03 0a 01 6b"));
  ASSERT_EQ(absent.Values.count("k"), 1u);
  EXPECT_FALSE(absent.Values["k"].has_value());
  auto present = Decoded<ConfigExtension>(Hex("0a 05 0a 01 6b 12 00"));
  ASSERT_TRUE(present.Values["k"].has_value());
  EXPECT_EQ(*present.Values["k"], OwnedValue{});

  struct Case {
    const char* name;
    std::string_view input;  // a ConfigMeta
    std::vector<std::string> keys;
  };
  // The inputs hold entries of Labels, tag 12. An entry without a key gets the empty key. In 18 07
  // 0a 01 61 the unknown field 3 is skipped and the key still read. In 08 01 61 the tag says
  // varint, yet inside an entry the field number alone selects the key, so 01 61 is read as length
  // 1 and the letter a.
  const Case cases[] = {
      {"two fields of one map", "12 03 0a 01 61 12 03 0a 01 62", {"a", "b"}},
      {"no key", "12 02 12 00", {""}},
      {"unknown field kept out", "12 05 18 07 0a 01 61", {"a"}},
      {"key with another wire type", "12 03 08 01 61", {"a"}},
  };
  for (const auto& c : cases) {
    auto m = Decoded<ConfigMeta>(Hex(c.input));
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.Labels) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
  }

  // The last entry for a key wins; a second value inside an entry replaces the first.
  auto last =
      Decoded<ConfigMeta>(Hex("1a 08 0a 01 6b 12 03 12 01 61  1a 08 0a 01 6b 12 03 12 01 62"));
  EXPECT_EQ(last.Annotations["k"]->Owner, "b");
  // The entry is 13 bytes, 0d: the key, a value with owner a, then a value with reason b. The
  // second value starts afresh, so the owner ends up empty. Embedded records and the status merge
  // instead.
  auto replaced = Decoded<ConfigMeta>(Hex("12 0d 0a 01 6b 12 03 12 01 61 12 03 1a 01 62"));
  ASSERT_TRUE(replaced.Labels["k"].has_value());
  EXPECT_EQ(replaced.Labels["k"]->Owner, "");
  EXPECT_EQ(replaced.Labels["k"]->Reason.view(), "b");

  // The embedded meta merges: maps gain entries, the actual name is replaced.
  auto merged = Decoded<ConfigRuntimeMeta>(
      Hex("0a 08 0a 01 78 12 03 0a 01 61  0a 08 0a 01 79 12 03 0a 01 62"));
  EXPECT_EQ(merged.GetActual(), "y");
  EXPECT_EQ(merged.GetLabels().size(), 2u);

  // A failing entry is not stored; what came before it stays.
  ConfigExtension partial;
  // Unmarshal is called directly, to inspect the record after the failure. The first entry stores
  // a; the second reads key b, then a value that claims 5 bytes with none left.
  auto st = partial.Unmarshal(Hex("0a 03 0a 01 61 0a 05 0a 01 62 12 05"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "unexpected EOF");
  EXPECT_EQ(partial.Values.size(), 1u);
  EXPECT_EQ(partial.Values.count("a"), 1u);
  // A skipped field must end inside its entry.
  st = DecodeAs<ConfigExtension>(Hex("0a 02 1a 05 00 00 00 00 00"));
  // The entry is the two bytes 1a 05, whose unknown field claims five more. Five zeros do follow
  // in the input, so a check against the end of the input alone would pass; the entry's end is the
  // limit.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "unexpected EOF");
}

TEST_F(ConfigTest, KindDecoding) {
  // Two statuses merge: the later phase replaces, the earlier reason stays.
  auto c = Decoded<Config>(Hex("22 08 0a 06 0a 01 61 12 01 72  22 05 0a 03 0a 01 62"));
  ASSERT_TRUE(c.Status.has_value());
  EXPECT_EQ(c.Status->GetPhase(), "b");
  EXPECT_EQ(c.Status->GetReason(), "r");

  auto empty = Decoded<InstanceConfig>(Hex("0a 02 0a 00"));
  EXPECT_EQ(empty, InstanceConfig{});
  // A zero-length cluster decodes to a present, empty one. As an absent cluster is written with
  // the same bytes, absence in a list does not survive the wire.
  auto nil_cluster = Decoded<InstanceConfig>(Hex("2a 00"));
  ASSERT_EQ(nil_cluster.Clusters.size(), 1u);
  EXPECT_EQ(nil_cluster.Clusters[0], Box(ClusterConfig{}));

  // Unknown fields are dropped.
  auto unknown = Decoded<InstanceConfig>(Hex("12 01 6d 32 01 00"));
  EXPECT_EQ(unknown.Mode, "m");
  EXPECT_EQ(Wire(unknown), Hex("0a 02 0a 00 12 01 6d"));
  EXPECT_EQ(Decoded<ConfigMeta>(Hex("38 01")), ConfigMeta{});

  auto list = Decoded<ConfigList>(Hex("1a 00 1a 04 22 02 0a 00"));
  ASSERT_EQ(list.Items.size(), 2u);
  EXPECT_FALSE(list.Items[0].Status.has_value());
  EXPECT_TRUE(list.Items[1].Status.has_value());

  auto cluster = Decoded<ClusterConfig>(Hex("12 01 61 12 01 62 1a 00 22 00 22 00"));
  EXPECT_EQ(cluster.Name, "b");
  EXPECT_EQ(cluster.Nodes.size(), 1u);
  EXPECT_EQ(cluster.Endpoints.size(), 2u);
}

TEST_F(ConfigTest, DecodingErrors) {
  struct Case {
    std::string_view input, want;
    Decoder decode;
  };
  // A tag is the field number times 8 plus the wire type. 04 is field 0 with type 4 and reports
  // the end group, so that check comes before the one for field 0, which 00 and 07 reach. 3e and
  // 3b name field 7, unknown to ConfigMeta, so their errors come from skipping it: type 6 does not
  // exist, and the group opened by 3b stops before the value of 08.
  const Case cases[] = {
      {"10 00", "proto: wrong wireType = 0 for field Limits", &DecodeAs<ConfigRuntimeMeta>},
      {"00", "proto: ConfigMeta: illegal tag 0 (wire type 0)", &DecodeAs<ConfigMeta>},
      {"0c", "proto: ConfigExtension: wiretype end group for non-group",
       &DecodeAs<ConfigExtension>},
      {"18 00", "proto: wrong wireType = 0 for field Data", &DecodeAs<Config>},
      {"0c", "proto: InstanceConfig: wiretype end group for non-group", &DecodeAs<InstanceConfig>},
      {"00", "proto: Config: illegal tag 0 (wire type 0)", &DecodeAs<Config>},
      {"0c", "proto: ConfigList: wiretype end group for non-group", &DecodeAs<ConfigList>},
      {"04", "proto: ClusterConfig: wiretype end group for non-group", &DecodeAs<ClusterConfig>},
      {"07", "proto: NodeConfig: illegal tag 0 (wire type 7)", &DecodeAs<NodeConfig>},
      {"00", "proto: EndpointConfig: illegal tag 0 (wire type 0)", &DecodeAs<EndpointConfig>},
      {"0c", "proto: ConfigStatus: wiretype end group for non-group", &DecodeAs<ConfigStatus>},
      {"3e", "proto: illegal wireType 6", &DecodeAs<ConfigMeta>},
      {"3b 08", "unexpected EOF", &DecodeAs<ConfigMeta>},
      {"1a 03 0a 05 61", "unexpected EOF", &DecodeAs<InstanceConfig>},
      // A nested decoder's error comes up unchanged.
      {"22 04 0a 02 08 00", "proto: wrong wireType = 0 for field Phase", &DecodeAs<Config>},
      {"1a 04 0a 00 12 00 1a 04 0a 00 12 01", "unexpected EOF", &DecodeAs<InstanceConfig>},
  };
  for (const auto& c : cases) {
    auto st = c.decode(Hex(c.input));
    ASSERT_FALSE(st.has_value()) << c.input;
    EXPECT_EQ(st.error().What(), c.want) << c.input;
  }

  struct Names {
    Decoder decode;
    std::vector<std::string_view> names;
  };
  // Names stand in field-number order starting at 1, because the loop derives the tag from the
  // position; a name added or moved here has to match its field number.
  const Names tables[] = {
      {&DecodeAs<ConfigList>, {"TypeMeta", "ListMeta", "Items"}},
      {&DecodeAs<Config>, {"TypeMeta", "ObjectMeta", "Data", "Status"}},
      {&DecodeAs<InstanceConfig>,
       {"ConfigRuntimeMeta", "Mode", "Definition", "Credentials", "Clusters"}},
      {&DecodeAs<ClusterConfig>, {"ConfigRuntimeMeta", "Name", "Nodes", "Endpoints"}},
      {&DecodeAs<NodeConfig>, {"ConfigRuntimeMeta"}},
      {&DecodeAs<EndpointConfig>, {"ConfigMeta", "Name"}},
      {&DecodeAs<ConfigStatus>, {"CommonStatus"}},
      {&DecodeAs<ConfigMeta>,
       {"Actual", "Labels", "Annotations", "Flags", "Settings", "Extensions"}},
      {&DecodeAs<ConfigExtension>, {"Values"}},
      {&DecodeAs<ConfigRuntimeMeta>, {"ConfigMeta", "Limits"}},
  };
  for (const auto& t : tables) {
    for (std::size_t i = 0; i < t.names.size(); ++i) {
      // Builds a tag with wire type 0 for field i + 1, which these length-delimited fields must
      // refuse. For Config, i = 2 gives 3 << 3 = 24, the byte 18, and the name Data. One byte is
      // enough up to field 15.
      const auto tag = static_cast<std::uint8_t>((i + 1) << 3);
      auto st = t.decode(Bytes{tag, 0});
      ASSERT_FALSE(st.has_value()) << t.names[i];
      EXPECT_EQ(st.error().What(),
                fmt::format("proto: wrong wireType = 0 for field {}", t.names[i]));
    }
  }

  // Ten ff bytes all ask for another byte, more than a 64-bit length can take, so decoding stops
  // with the overflow error.
  auto st = DecodeAs<ConfigMeta>(Hex("0a ff ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrIntegerOverflowConfig()));
  EXPECT_FALSE(st.error().Is(ErrIntegerOverflowCommon()));
  // The entry is 11 bytes, 0b: the key's tag and a ten-byte length. Nine ff bytes set the low 63
  // bits and the final 01 sets bit 63, so the length reads as -1 when signed.
  st = DecodeAs<ConfigExtension>(Hex("0a 0b 0a ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrNegativeLengthConfig()));
  auto skip = skipConfig(Hex("0c"));
  ASSERT_FALSE(skip.has_value());
  EXPECT_TRUE(skip.error().Is(ErrUnexpectedGroupEndConfig()));
  // Skips one field and returns its length: 0b opens a group, 08 01 is a field inside and 0c
  // closes it, 4 bytes in all. The trailing 10 is left alone. An error would show up as -1.
  EXPECT_EQ(skipConfig(Hex("0b 08 01 0c 10")).value_or(-1), 4);
}

TEST_F(ConfigTest, TextForms) {
  // The keys are added as b, B, a and print as B, a, b, sorted by byte value, so the text does not
  // depend on insertion order. Value and reason print as decimal bytes: {} is 123 125 and r is
  // 114.
  ConfigExtension ext;
  ext.Values["b"] = nullptr;
  ext.Values["B"] = Box(OwnedValue{});
  ext.Values["a"] = Box(Owned("{}", "me", "r"));
  ConfigMeta with_ext;
  with_ext.Actual = "x";
  with_ext.Extensions["e"] = Box(ConfigExtension{});
  with_ext.Extensions["n"] = nullptr;
  InstanceConfig nil_cluster;
  nil_cluster.Mode = "any mode";
  nil_cluster.Clusters.push_back(nullptr);
  ClusterConfig cluster;
  cluster.Name = "c";
  cluster.Nodes.push_back(Box(NodeConfig{}));
  cluster.Endpoints.push_back(nullptr);
  ConfigStatus status;
  status.CommonStatus.Phase = "ok";

  const std::pair<std::string, std::string> cases[] = {
      {ext.String(),
       "&ConfigExtension{Values:map[string]*OwnedValue{B: &OwnedValue{Value:[],Owner:,Reason:[],},"
       "a: &OwnedValue{Value:[123 125],Owner:me,Reason:[114],},b: nil,},}"},
      {ConfigRuntimeMeta{}.String(), "&" + kEmptyRuntime},
      {ConfigMeta{}.String(), "&" + kEmptyMeta},
      {with_ext.String(),
       "&ConfigMeta{Actual:x,Labels:map[string]*OwnedValue{},Annotations:map[string]*OwnedValue{},"
       "Flags:map[string]*OwnedValue{},Settings:map[string]*OwnedValue{},"
       "Extensions:map[string]*ConfigExtension{e: "
       "&ConfigExtension{Values:map[string]*OwnedValue{},},"
       "n: nil,},}"},
      {nil_cluster.String(),
       "&InstanceConfig{" + kEmptyRuntimeField +
           ",Mode:any mode,Definition:map[string]*OwnedValue{},"
           "Credentials:map[string]*OwnedValue{},Clusters:[]*ClusterConfig{nil,},}"},
      {cluster.String(), "&ClusterConfig{" + kEmptyRuntimeField +
                             ",Name:c,Nodes:[]*NodeConfig{&NodeConfig{" + kEmptyRuntimeField +
                             ",},},Endpoints:[]*EndpointConfig{nil,},}"},
      {EndpointConfig{}.String(), "&EndpointConfig{ConfigMeta:" + kEmptyMeta + ",Name:,}"},
      {status.String(), "&ConfigStatus{CommonStatus:{ok },}"},
      {proto::String(Box<Config>()), "nil"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  Config kind;
  // Searching backwards from position 0 tests for a prefix. The start and end are compared; the
  // text of the object metadata between them is not.
  EXPECT_EQ(kind.String().rfind("&Config{TypeMeta:{ },ObjectMeta:{", 0), 0u);
  EXPECT_TRUE(kind.String().ends_with(",Data:nil,Status:nil,}")) << kind.String();
  ConfigList list;
  list.Items.emplace_back();
  EXPECT_NE(list.String().find("Items:[]Config{Config{TypeMeta:"), std::string::npos);
}

// Credentials travel in the data forms but the text form shows their keys only, also
// inside the kind and its list.
TEST_F(ConfigTest, CredentialsAreMaskedInText) {
  // The two records share their keys but differ in value, owner, reason and whether token has a
  // value at all. Equal texts therefore show that none of these gets out, not even that a
  // credential is absent.
  InstanceConfig a, b;
  a.Credentials["password"] = Box(Owned("\"hunter2\"", "vault-owner", "rotated-secret"));
  a.Credentials["token"] = nullptr;
  b.Credentials["password"] = Box(OwnedValue{});
  b.Credentials["token"] = Box(Owned("\"t\"", "", ""));
  EXPECT_EQ(a.String(), b.String());
  EXPECT_NE(a.String().find("Credentials:map[string]*OwnedValue{password: ***,token: ***,}"),
            std::string::npos)
      << a.String();
  Config kind;
  kind.Data = Box(a);
  ConfigList list;
  list.Items.push_back(kind);
  for (const std::string& text : {a.String(), kind.String(), list.String()}) {
    for (const char* secret : {"hunter2", "vault-owner", "rotated"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    // Nor as the decimal bytes of the raw value: '"' 'h' 'u' = 34 104 117.
    EXPECT_EQ(text.find("34 104 117"), std::string::npos);
  }
  EXPECT_NE(Json(kind).find("hunter2"), std::string::npos);
  auto wire = Wire(kind);
  EXPECT_NE(std::string(wire.begin(), wire.end()).find("hunter2"), std::string::npos);
}

TEST_F(ConfigTest, JsonForms) {
  // Ensure makes the list present and empty. JSON keeps the difference, null against [], but the
  // wire form has no bytes for either, so the two encode alike below.
  ConfigList absent_items, empty_items;
  empty_items.Items.Ensure();
  Config bare;
  const std::pair<std::string, std::string_view> encoded[] = {
      {Json(bare), R"({"metadata":{"creationTimestamp":null}})"},
      {Json(absent_items), R"({"metadata":{},"items":null})"},
      {Json(empty_items), R"({"metadata":{},"items":[]})"},
      {Json(ConfigRuntimeMeta{}), "{}"},
      {Json(InstanceConfig{}), "{}"},
  };
  for (const auto& [got, want] : encoded) EXPECT_EQ(got, want);
  EXPECT_TRUE(Wire(absent_items) == Wire(empty_items));

  // The text is compared whole after a round trip, so it has to follow the encoder's own order of
  // fields and map keys, without spaces. Members of embedded records appear directly in data:
  // actual and labels come from ConfigMeta, limits from ConfigRuntimeMeta.
  const std::string full =
      R"({"kind":"Config","apiVersion":"service.orvel.corvane.io/v1",)"
      R"("metadata":{"name":"c","namespace":"ns","creationTimestamp":null},)"
      R"("data":{"actual":"db","labels":{"a":{"value":"x","owner":"me"},"b":null},)"
      R"("annotations":{"":{}},"flags":{"f":{"value":true}},"settings":{"s":{"value":{"n":[1,2]},"reason":"cmVhc29u"}},)"
      R"("extensions":{"e":{"values":{"v":{"value":1}}},"none":null},"limits":{"cpu":{"value":"1"}},)"
      R"("mode":"whatever","definition":{"d":{"value":null}},"credentials":{"pw":{"value":"s3"}},)"
      R"("clusters":[{"name":"main","nodes":[{"actual":"n1"},null],"endpoints":[{"actual":"e","name":"web"},null]},null]},)"
      R"("status":{"phase":"ready"}})";
  Config c;
  auto st = c.UnmarshalJSON(full);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  ASSERT_TRUE(c.Data.has_value());
  const InstanceConfig& d = *c.Data;
  EXPECT_FALSE(d.GetLabels().find("b")->second.has_value());
  EXPECT_FALSE(d.GetExtensions().find("none")->second.has_value());
  EXPECT_FALSE(d.Clusters[1].has_value());
  EXPECT_FALSE(d.Clusters[0]->Nodes[1].has_value());
  // Reason travels as base64, so cmVhc29u reads back as reason, while Value keeps its JSON text as
  // written. A null there is a present value of four letters, and a string keeps its quotes, so
  // the cpu limit is three characters long.
  EXPECT_EQ(d.GetSettings().find("s")->second->Reason.view(), "reason");
  EXPECT_EQ(d.Definition.find("d")->second->Value.view(), "null");
  EXPECT_EQ(d.GetLimits().find("cpu")->second->Value.view(), "\"1\"");
  EXPECT_EQ(Json(c), full);

  // The wire form carries the same tree; absent elements come back empty.
  Config back = Decoded<Config>(Wire(c));
  EXPECT_EQ(back.Data->Credentials, d.Credentials);
  // A map entry can omit its value, so an absent label survives the wire; list elements have no
  // such form and come back present.
  EXPECT_FALSE(back.Data->GetLabels().find("b")->second.has_value());
  EXPECT_EQ(back.Data->Clusters[1], Box(ClusterConfig{}));
  EXPECT_EQ(back.Data->Clusters[0]->Nodes[0]->GetActual(), "n1");
  EXPECT_EQ(back.Data->Clusters[0]->Nodes[1], Box(NodeConfig{}));
}

TEST_F(ConfigTest, DeepCopyIsIndependent) {
  Config src;
  auto& d = src.Data.emplace();
  d.ConfigRuntimeMeta.ConfigMeta.Flags.Ensure();  // present and empty
  d.ConfigRuntimeMeta.ConfigMeta.Labels["l"] = Box(Owned("1", "o", "r"));
  d.ConfigRuntimeMeta.ConfigMeta.Labels["gone"] = nullptr;
  d.ConfigRuntimeMeta.ConfigMeta.Extensions["e"] = Box(ConfigExtension{});
  d.ConfigRuntimeMeta.ConfigMeta.Extensions["e"]->Values["v"] = Box(OwnedValue{});
  d.ConfigRuntimeMeta.ConfigMeta.Extensions["e"]->Values["v"]->Reason = proto::Bytes::Empty();
  d.Credentials["pw"] = Box(Owned("\"s\"", "", ""));
  d.Clusters.push_back(Box(ClusterConfig{}));
  d.Clusters.push_back(nullptr);
  d.Clusters[0]->Endpoints.push_back(Box(EndpointConfig{}));
  d.Clusters[0]->Endpoints[0]->Name = "web";
  const std::string before = Json(src);

  Config copy;
  src.DeepCopyInto(&copy);
  EXPECT_EQ(copy, src);
  auto& cd = *copy.Data;
  // Presence is checked on its own: Flags was made present and stays so, while Annotations was
  // never touched and must not turn into an empty map.
  EXPECT_FALSE(cd.GetFlags().IsNil());
  EXPECT_TRUE(cd.GetFlags().empty());
  EXPECT_TRUE(cd.GetAnnotations().IsNil());
  EXPECT_EQ(cd.GetLabels().count("gone"), 1u);
  EXPECT_FALSE(cd.GetLabels().find("gone")->second.has_value());
  EXPECT_FALSE(cd.Clusters[1].has_value());
  const auto& reason = cd.GetExtensions().find("e")->second->Values.find("v")->second->Reason;
  EXPECT_FALSE(reason.IsNil());
  EXPECT_TRUE(reason.empty());
  EXPECT_TRUE(cd.GetExtensions().find("e")->second->Values.find("v")->second->Value.IsNil());

  // Changes the copy at several depths: a byte written in place reveals a shared buffer, an added
  // key a shared map, and the new endpoint name a shared box. Any of them would alter the source's
  // JSON, which is compared with the text taken before the copy.
  cd.ConfigRuntimeMeta.ConfigMeta.Labels["l"]->Value.Ensure()[0] = '2';
  cd.ConfigRuntimeMeta.ConfigMeta.Labels["l"]->Reason.Ensure()[0] = 'x';
  cd.ConfigRuntimeMeta.ConfigMeta.Extensions["e"]->Values["w"] = nullptr;
  cd.Credentials["pw"]->Value.Ensure() = "\"other\"";
  cd.Clusters[0]->Endpoints[0]->Name = "changed";
  cd.ConfigRuntimeMeta.ConfigMeta.Flags["new"] = nullptr;
  EXPECT_EQ(Json(src), before);

  ConfigList list;
  list.Items.push_back(src);
  // Here the source changes after the copy. The cast to a reference throws if the copy is not a
  // ConfigList, which also fails the test.
  auto list_copy = list.DeepCopyObject();
  list.Items[0].Data->Mode = "changed";
  EXPECT_EQ(dynamic_cast<ConfigList&>(*list_copy).Items[0].Data->Mode, "");
}

TEST_F(ConfigTest, ObjectContract) {
  Config c;
  Object& obj = c;
  // The first call creates the missing Status, so this is not a pure read: the kind encodes a
  // status from here on. The second call has to return the same record, so that a reference
  // already held stays in use.
  auto& first = obj.CommonStatus();
  auto& second = obj.CommonStatus();
  EXPECT_EQ(&first, &second);
  ASSERT_TRUE(c.Status.has_value());
  EXPECT_EQ(&first, &c.Status->CommonStatus);
  EXPECT_EQ(Json(c), R"({"metadata":{"creationTimestamp":null},"status":{}})");
  const Bytes wire = Wire(c);
  // Status is written last, so its four bytes end the encoding: tag 22, length 2, then the empty
  // common status as 0a 00.
  EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), Hex("22 02 0a 00"));
  first.Reason = "failed";
  EXPECT_EQ(c.Status->GetReason(), "failed");

  auto copy = c.DeepCopyClientObject();
  ASSERT_TRUE(copy);
  EXPECT_EQ(dynamic_cast<Config&>(*copy.object), c);
  // An absent box gives a result that tests false, yet its type still says Config, so a caller can
  // tell which kind was missing. DeepCopyObject returns a plain null pointer instead.
  auto none = DeepCopyClientObject(Box<Config>());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.type, std::type_index(typeid(Config)));
  EXPECT_EQ(DeepCopyObject(Box<Config>()), nullptr);
  EXPECT_EQ(DeepCopyObject(Box<ConfigList>()), nullptr);

  // Getters of absent records read zero values; embedded records lend theirs.
  EXPECT_TRUE(Box<InstanceConfig>().OrEmpty().GetCredentials().IsNil());
  EXPECT_TRUE(Box<NodeConfig>().OrEmpty().GetLimits().IsNil());
  EXPECT_EQ(Box<EndpointConfig>().OrEmpty().GetActual(), "");
  ConfigStatus st;
  st.CommonStatus.Phase = "p";
  EXPECT_EQ(st.GetPhase(), "p");
}

}  // namespace
}  // namespace trelvix::apis::service::v1
