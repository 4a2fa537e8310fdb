// The Settings kind and its records: golden encodings, decoding rules and errors, the
// skip routine, text and JSON forms, deep copies and the object contract.

#include <gtest/gtest.h>

#include "apis/service/v1/object.h"
#include "apis/service/v1/register.h"
#include "apis/service/v1/settings.pb.h"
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

// Starts the packages in dependency order before each test, so a test can be run alone or in any
// order.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kube::meta::v1::Init();
    kube::core::v1::Init();
    Init();
  }
};

// Encodes a message, reporting a failure and then going on with empty bytes. EXPECT is needed here
// because the fatal ASSERT macros work only in functions that return void.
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

// Decodes into a fresh message and returns it even after an error, holding what was read up to
// that point. The failure is recorded, but the calling test goes on.
template <class M>
M Decoded(const Bytes& b) {
  M m;
  auto st = m.Unmarshal(b);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().What());
  return m;
}

// A type-erased decoder for tables of inputs.
using Decoder = Status (*)(std::span<const std::uint8_t>);
// Throws the message away and returns only the status. Each instantiation has the same signature
// whatever the message type, so a table can hold it as a Decoder.
template <class M>
Status DecodeAs(std::span<const std::uint8_t> b) {
  M m;
  return m.Unmarshal(b);
}

ProtoPort Port(std::string name, std::string protocol, std::int32_t port) {
  return ProtoPort{.Name = std::move(name), .Protocol = std::move(protocol), .Port = port};
}

TEST_F(SettingsTest, GoldenEncodings) {
  SizingSettings initial_one;
  // Encodes as 0a 02 08 01: 0a is field 1 with wire type 2, 02 is the length of the embedded
  // SizingRange, and 08 01 is its own field 1 holding 1.
  initial_one.SizingRange.Initial = 1;
  EndpointSettings endpoint_a;
  endpoint_a.Name = "a";
  // A port with nothing set is still written, as the trailing 22 00, so the number of elements
  // survives.
  endpoint_a.Ports.push_back(ProtoPort{});
  SetupPresetting absent_initial;
  // A null element is written as a zero-length record. Leaving it out would shift the elements
  // after it.
  absent_initial.Initial.push_back(nullptr);
  SettingsSpec dep_absent;
  // The entry is written with its key alone, 2a 03 0a 01 61. Having no value field is what marks
  // the value as absent.
  dep_absent.Dependencies["a"] = nullptr;
  ClusterSettings cluster_nil_endpoint;
  cluster_nil_endpoint.Endpoints.push_back(nullptr);
  NodePresetting nil_setting;
  nil_setting.Settings.push_back(nullptr);
  SettingsMeta schema;
  schema.Schema = RawJSON("{}");

  struct Case {
    const char* name;
    Bytes got;
    std::size_t size;
    std::string_view want;
  };
  // Records held by value are written even when empty, while unset optional records, strings and
  // bytes are left out. An empty ClusterSettings therefore takes eight bytes: 0a 02 0a 00 is
  // RuntimeSettingsMeta around an empty SettingsMeta, and 1a 02 0a 00 is Sizing around an empty
  // SizingRange. An empty SetupPresetting holds nothing by value and takes none.
  const Case cases[] = {
      {"empty RuntimeSettingsMeta", Wire(RuntimeSettingsMeta{}), RuntimeSettingsMeta{}.Size(),
       "0a 00"},
      {"empty SizingSettings", Wire(SizingSettings{}), SizingSettings{}.Size(), "0a 00"},
      {"empty NodeSettings", Wire(NodeSettings{}), NodeSettings{}.Size(), "0a 00"},
      {"empty EndpointSettings", Wire(EndpointSettings{}), EndpointSettings{}.Size(), "0a 00"},
      {"empty SettingsMeta", Wire(SettingsMeta{}), SettingsMeta{}.Size(), ""},
      {"empty SetupPresetting", Wire(SetupPresetting{}), SetupPresetting{}.Size(), ""},
      {"empty NodePresetting", Wire(NodePresetting{}), NodePresetting{}.Size(), ""},
      {"schema", Wire(schema), schema.Size(), "0a 02 7b 7d"},
      {"initial 1", Wire(initial_one), initial_one.Size(), "0a 02 08 01"},
      {"endpoint a", Wire(endpoint_a), endpoint_a.Size(), "0a 00 12 01 61 22 00"},
      {"absent preset", Wire(absent_initial), absent_initial.Size(), "0a 00"},
      {"absent setting", Wire(nil_setting), nil_setting.Size(), "1a 00"},
      {"empty ClusterSettings", Wire(ClusterSettings{}), ClusterSettings{}.Size(),
       "0a 02 0a 00 1a 02 0a 00"},
      {"absent endpoint", Wire(cluster_nil_endpoint), cluster_nil_endpoint.Size(),
       "0a 02 0a 00 1a 02 0a 00 2a 00"},
      {"empty SettingsSpec", Wire(SettingsSpec{}), SettingsSpec{}.Size(), "0a 02 0a 00"},
      {"empty DependencySettings", Wire(DependencySettings{}), DependencySettings{}.Size(),
       "0a 02 0a 00"},
      {"empty SettingsStatus", Wire(SettingsStatus{}), SettingsStatus{}.Size(), "0a 00"},
      {"absent dependency", Wire(dep_absent), dep_absent.Size(), "0a 02 0a 00 2a 03 0a 01 61"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, Hex(c.want)) << c.name;
    // Size() has to equal the encoded length exactly, also for null elements and for entries
    // without a value.
    EXPECT_EQ(c.size, Hex(c.want).size()) << c.name;
  }
  // A default Box holds nothing, the same state as the null elements stored above.
  EXPECT_EQ(proto::Box<NodePresetting>().has_value(), false);
}

TEST_F(SettingsTest, DecodingRules) {
  // Absent elements come back present and empty; absent map values stay absent.
  auto preset = Decoded<SetupPresetting>(Hex("0a 00"));
  // A null preset is encoded as 0a 00, just as an empty one is, so the decoder cannot tell them
  // apart and produces the empty record.
  ASSERT_EQ(preset.Initial.size(), 1u);
  ASSERT_TRUE(preset.Initial[0].has_value());
  EXPECT_EQ(*preset.Initial[0], NodePresetting{});

  // The entry for a ends after its key. A value field, even one of length zero, would have made
  // the value present, so absence can survive a round trip in maps but not in lists.
  auto spec = Decoded<SettingsSpec>(Hex("0a 02 0a 00 2a 03 0a 01 61"));
  ASSERT_EQ(spec.Dependencies.size(), 1u);
  EXPECT_FALSE(spec.Dependencies["a"].has_value());
  // An entry of length zero has neither key nor value. The key falls back to the empty string and
  // the entry is still inserted.
  auto no_key = Decoded<SettingsSpec>(Hex("2a 00"));
  ASSERT_EQ(no_key.Dependencies.count(""), 1u);
  EXPECT_FALSE(no_key.Dependencies[""].has_value());

  // A later entry for the key replaces the value; the two are not merged.
  auto replaced = Decoded<DependencySettings>(
      Hex("1a 09 0a 01 61 12 04 12 02 1a 00"              // a: {clusters: [{}]}
          "1a 0c 0a 01 61 12 07 1a 05 0a 01 62 12 00"));  // a: {dependencies: {b: {}}}
  // The first entry gave a one cluster and the second gave it one dependency. A merge would leave
  // both; only the dependency remains.
  ASSERT_TRUE(replaced.Dependencies["a"].has_value());
  EXPECT_TRUE(replaced.Dependencies["a"]->Clusters.empty());
  EXPECT_EQ(replaced.Dependencies["a"]->Dependencies.size(), 1u);

  // An unknown field inside an entry is skipped and the entry kept; one that leaves the
  // entry is an error.
  auto skipped = Decoded<SettingsSpec>(Hex("2a 05 18 07 0a 01 61"));
  // 18 07 is field 3 holding the varint 7, which a map entry does not define. Skipping its two
  // bytes leaves the reader at the key, so the entry is kept under a.
  EXPECT_EQ(skipped.Dependencies.count("a"), 1u);
  SettingsSpec past_entry;
  // The entry claims two bytes, but the unknown field inside it claims five more. Those five are
  // present in the input, so the error shows that the limit is the end of the entry and not the
  // end of the buffer.
  auto st = past_entry.Unmarshal(Hex("2a 02 1a 05 00 00 00 00 00"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "unexpected EOF");

  // The held sizing merges; the optional records are created once and merge.
  auto cluster = Decoded<ClusterSettings>(Hex("1a 04 0a 02 08 01 1a 04 0a 02 20 05 22 00 22 02 0a 00"));
  // Field 3 arrives twice, first with Initial 1 and then with Maximum 5 (tag 20 is field 4). Both
  // values survive because the second piece is decoded into the same Sizing record.
  EXPECT_EQ(cluster.GetSizing().GetInitial(), 1u);
  EXPECT_EQ(cluster.GetSizing().GetMaximum(), 5u);
  EXPECT_TRUE(cluster.Nodes.has_value());
  // Additional comes in two pieces: the first creates it with one setting, the second brings an
  // empty Limits. Creating it afresh for the second piece would lose the setting.
  auto setup = Decoded<SetupPresetting>(Hex("12 05 1a 03 0a 01 6b 12 02 22 00"));
  ASSERT_TRUE(setup.Additional.has_value());
  EXPECT_EQ(setup.Additional->Settings.size(), 1u);
  EXPECT_TRUE(setup.Additional->Limits.has_value());

  // Repeated scalars keep the last; repeated ports append in order; any network text.
  auto ep = Decoded<EndpointSettings>(
      Hex("0a 03 0a 01 31 0a 03 0a 01 32 12 01 61 12 01 62 1a 03 61 6e 79 22 00 22 02 18 05"));
  // The embedded record is merged, but the schema inside it is a single bytes field, so the later
  // 2 replaces the 1 and is not appended to it.
  EXPECT_EQ(ep.GetSchema().view(), "2");
  EXPECT_EQ(ep.Name, "b");
  EXPECT_EQ(ep.Network, "any");
  ASSERT_EQ(ep.Ports.size(), 2u);
  EXPECT_EQ(ep.Ports[0], ProtoPort{});
  EXPECT_EQ(ep.Ports[1].Port, 5);

  // Numbers 1 and 2 of NodePresetting are not declared: skipped whatever their wire type.
  for (const char* in : {"08 05", "12 00", "0b 0c", "0d 01 02 03 04"}) {
    // The inputs are a varint, an empty length-delimited field, an empty group and a fixed 32-bit
    // value. Equality with a default record shows that nothing of them is kept.
    EXPECT_EQ(Decoded<NodePresetting>(Hex(in)), NodePresetting{}) << in;
  }
  // 13 opens a group for field 2 and 14 closes it; the pair is skipped as one unknown field. A
  // lone 14 is an error instead.
  EXPECT_EQ(Decoded<SettingsMeta>(Hex("13 14")), SettingsMeta{});
}

// Follows a schema that is present but has no bytes, a state distinct from nil. Text and JSON show
// it like nil and a deep copy preserves it, but the encoder writes no field for it, so one trip
// over the wire turns it into nil.
TEST_F(SettingsTest, PresentEmptySchema) {
  auto m = Decoded<SettingsMeta>(Hex("0a 00"));
  EXPECT_FALSE(m.Schema.IsNil());
  EXPECT_EQ(m.String(), "&SettingsMeta{Schema:[],}");
  EXPECT_EQ(Json(m), "{}");
  auto copy = *m.DeepCopy();
  EXPECT_FALSE(copy.Schema.IsNil());
  EXPECT_TRUE(copy.Schema.empty());
  EXPECT_TRUE(Wire(m).empty());
  EXPECT_TRUE(Decoded<SettingsMeta>(Wire(m)).Schema.IsNil());
}

TEST_F(SettingsTest, DecodingErrors) {
  struct Case {
    std::string_view input, want;
    Decoder decode;
  };
  // A tag is the field number times 8 plus the wire type, so 0c is field 1 with type 4 and 07 is
  // number 0 with type 7. The order of the checks shows in the messages: end-group first, then
  // number 0, then the wire type. That is why 07 reports an illegal tag and not an illegal wire
  // type. 0e reaches the skip routine because NodePresetting declares no field 1.
  const Case cases[] = {
      {"0e", "proto: illegal wireType 6", &DecodeAs<NodePresetting>},
      {"08 00", "proto: wrong wireType = 0 for field Initial", &DecodeAs<SetupPresetting>},
      {"0c", "proto: SetupPresetting: wiretype end group for non-group",
       &DecodeAs<SetupPresetting>},
      {"00", "proto: SetupPresetting: illegal tag 0 (wire type 0)", &DecodeAs<SetupPresetting>},
      {"13", "unexpected EOF", &DecodeAs<SettingsMeta>},
      {"14", "proto: SettingsMeta: wiretype end group for non-group", &DecodeAs<SettingsMeta>},
      {"0a 05 0a 00", "unexpected EOF", &DecodeAs<SettingsMeta>},
      {"1a 02 08", "unexpected EOF", &DecodeAs<ClusterSettings>},
      {"0c", "proto: SettingsList: wiretype end group for non-group", &DecodeAs<SettingsList>},
      {"0c", "proto: Settings: wiretype end group for non-group", &DecodeAs<Settings>},
      {"0c", "proto: SettingsSpec: wiretype end group for non-group", &DecodeAs<SettingsSpec>},
      {"0c", "proto: ClusterSettings: wiretype end group for non-group",
       &DecodeAs<ClusterSettings>},
      {"0c", "proto: DependencySettings: wiretype end group for non-group",
       &DecodeAs<DependencySettings>},
      {"0c", "proto: SettingsStatus: wiretype end group for non-group", &DecodeAs<SettingsStatus>},
      {"00", "proto: SettingsList: illegal tag 0 (wire type 0)", &DecodeAs<SettingsList>},
      {"07", "proto: Settings: illegal tag 0 (wire type 7)", &DecodeAs<Settings>},
      {"00", "proto: DependencySettings: illegal tag 0 (wire type 0)",
       &DecodeAs<DependencySettings>},
      // A nested decoder's error comes up unchanged.
      {"1a 04 0a 02 0a 00", "proto: wrong wireType = 2 for field Initial",
       &DecodeAs<ClusterSettings>},
      {"22 02 18 00 22 01 0c", "proto: ProtoPort: wiretype end group for non-group",
       &DecodeAs<EndpointSettings>},
  };
  for (const auto& c : cases) {
    // Inputs that end early differ in cause: 13 opens a group that is not closed, and 0a 05 0a 00
    // promises five bytes where two are left. Both report the same unexpected EOF.
    auto st = c.decode(Hex(c.input));
    ASSERT_FALSE(st.has_value()) << c.input;
    EXPECT_EQ(st.error().What(), c.want) << c.input;
  }
  // Wire type 4 fails as end-group whatever the number.
  auto st = DecodeAs<Settings>(Hex("04"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "proto: Settings: wiretype end group for non-group");

  // The file's own error values.
  ClusterSettings partial;
  // The name is read first; then comes a tag with ten bytes that all have the continuation bit
  // set. A 64-bit varint has at most ten bytes, so asking for an eleventh is an overflow.
  st = partial.Unmarshal(Hex("12 01 61 ff ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrIntegerOverflowSettings()));
  // Each proto file has its own overflow value, so an error raised in this file must not match the
  // one belonging to common.proto.
  EXPECT_FALSE(st.error().Is(ErrIntegerOverflowCommon()));
  EXPECT_EQ(partial.Name, "a");  // what came before the failure stays
  // Nine ff bytes and 01 form a valid ten-byte varint with all 64 bits set. Read as a signed
  // length that is -1, so it is reported as negative and not as an overflow.
  st = DecodeAs<SettingsSpec>(Hex("12 ff ff ff ff ff ff ff ff ff 01"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrNegativeLengthSettings()));
}

// Every declared field names itself in the wrong-wire-type error.
TEST_F(SettingsTest, WrongWireTypeNamesTheField) {
  struct Case {
    Decoder decode;
    std::vector<std::string_view> names;  // by field number from 1; "" = not declared
  };
  const Case cases[] = {
      {&DecodeAs<SettingsList>, {"TypeMeta", "ListMeta", "Items"}},
      {&DecodeAs<Settings>, {"TypeMeta", "ObjectMeta", "Spec", "Status"}},
      {&DecodeAs<SettingsSpec>,
       {"RuntimeSettingsMeta", "Name", "Version", "Clusters", "Dependencies"}},
      {&DecodeAs<ClusterSettings>, {"RuntimeSettingsMeta", "Name", "Sizing", "Nodes", "Endpoints"}},
      {&DecodeAs<DependencySettings>, {"RuntimeSettingsMeta", "Clusters", "Dependencies"}},
      {&DecodeAs<SettingsStatus>, {"CommonStatus"}},
      {&DecodeAs<SettingsMeta>, {"Schema"}},
      {&DecodeAs<RuntimeSettingsMeta>, {"SettingsMeta", "Limits"}},
      {&DecodeAs<SizingSettings>, {"SizingRange", "Setup"}},
      {&DecodeAs<SetupPresetting>, {"Initial", "Additional"}},
      {&DecodeAs<NodePresetting>, {"", "", "Settings", "Limits"}},
      {&DecodeAs<NodeSettings>, {"SettingsMeta"}},
      {&DecodeAs<EndpointSettings>, {"SettingsMeta", "Name", "Network", "Ports"}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // An undeclared number is skipped by the decoder, so there would be no error to compare.
      if (c.names[i].empty()) continue;
      // Puts the number above the three wire-type bits: i = 2 gives field 3 and the tag 18. The
      // listed fields are records, strings, bytes, lists or maps, all length-delimited, so type 0
      // is wrong for each. One byte is enough while numbers stay below 16.
      const std::uint8_t tag = static_cast<std::uint8_t>((i + 1) << 3);  // wire type 0
      // The zero completes the varint, so the wire type is the one thing wrong with the input.
      auto st = c.decode(Bytes{tag, 0});
      ASSERT_FALSE(st.has_value()) << c.names[i];
      EXPECT_EQ(st.error().What(),
                fmt::format("proto: wrong wireType = 0 for field {}", c.names[i]));
    }
  }
}

TEST_F(SettingsTest, SkipRoutine) {
  struct Case {
    std::string_view input;
    std::int64_t want;  // -1: an error
    std::string_view error;
  };
  // The result is the length of the first field including its tag; what follows is not looked at.
  // For 08 96 01 08 that is one tag byte and a two-byte varint, so 3, and the last 08 belongs to
  // the next field. The group case counts up to the 0c that closes the outer 0b, giving 6.
  const Case cases[] = {
      {"08 96 01 08", 3, ""},
      {"09 01 02 03 04 05 06 07 08", 9, ""},
      {"0a 02 61 62 ff", 4, ""},
      {"0b 10 01 1b 1c 0c 08", 6, ""},  // nested group, end markers not matched by number
      {"0d 00 00 00 00", 5, ""},
      {"", -1, "unexpected EOF"},
      {"0b 08 01", -1, "unexpected EOF"},
      {"08 ff", -1, "unexpected EOF"},
      {"0c", -1, "proto: unexpected end of group"},
      {"0e", -1, "proto: illegal wireType 6"},
      {"0f", -1, "proto: illegal wireType 7"},
      {"0a ff ff ff ff ff ff ff ff ff 01", -1, "proto: negative length found during unmarshaling"},
      {"08 ff ff ff ff ff ff ff ff ff ff 01", -1, "proto: integer overflow"},
  };
  for (const auto& c : cases) {
    auto r = skipSettings(Hex(c.input));
    if (c.want >= 0) {
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().What();
      EXPECT_EQ(*r, c.want) << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error().What(), c.error) << c.input;
    }
  }
  // Matching text alone would not show which error value was returned, so its identity is tested
  // too.
  EXPECT_TRUE(skipSettings(Hex("0c")).error().Is(ErrUnexpectedGroupEndSettings()));
}

TEST_F(SettingsTest, TextForms) {
  EndpointSettings web;
  web.Name = "web";
  web.Network = "direct";
  web.Ports.push_back(Port("main", "TCP", 80));
  SizingSettings sizing;
  sizing.SizingRange = SizingRange{.Initial = 1, .Increment = 1, .Minimum = 1, .Maximum = 3};
  // A port prints as its three values with single spaces between them, so a default port gives two
  // spaces and a 0.
  EndpointSettings odd_ports;
  odd_ports.Ports.push_back(ProtoPort{});
  odd_ports.Ports.push_back(Port("", "", -3));
  SetupPresetting setup;
  // Null and empty presets share an encoding but must print differently: nil for the first, a
  // record with empty fields for the second.
  setup.Initial.push_back(nullptr);
  setup.Initial.push_back(Box(NodePresetting{}));
  NodePresetting preset;
  // Raw JSON prints as a list of decimal byte values, not as text, so the character 1 appears as
  // 49 and {} as 123 125.
  preset.Settings.push_back(Box(KeyValue{.Key = "k", .Value = RawJSON("1")}));
  preset.Settings.push_back(nullptr);
  RuntimeSettingsMeta rt;
  rt.SettingsMeta.Schema = RawJSON("{}");
  rt.Limits.emplace().CPU = Box(kube::Quantity::MustParse("1"));
  SettingsSpec spec;
  spec.Name = "s";
  // Inserted as b and then a, while the expected text has a first: map keys print in ascending
  // order.
  spec.Dependencies["b"] = nullptr;
  spec.Dependencies["a"] = Box(DependencySettings{});
  SettingsStatus status;
  status.CommonStatus.Phase = "error";
  // The expected text is {error ab}: the ampersand inside the reason is not carried into the text
  // form, which therefore cannot be turned back into the exact value.
  status.CommonStatus.Reason = "a&b";

  // An embedded record prints under its label, which is its type's name.
  const std::string empty_rt =
      "RuntimeSettingsMeta:RuntimeSettingsMeta{SettingsMeta:SettingsMeta{Schema:[],},Limits:nil,}";
  // Absent values have two spellings: an absent record prints as nil, a missing quantity inside
  // Limits as <nil>. Top-level and boxed records start with an ampersand, records held by value do
  // not.
  const std::pair<std::string, std::string> cases[] = {
      {web.String(),
       "&EndpointSettings{SettingsMeta:SettingsMeta{Schema:[],},Name:web,Network:direct,"
       "Ports:[]ProtoPort{{main TCP 80},},}"},
      {sizing.String(), "&SizingSettings{SizingRange:{1 1 1 3},Setup:nil,}"},
      {odd_ports.String(),
       "&EndpointSettings{SettingsMeta:SettingsMeta{Schema:[],},Name:,Network:,"
       "Ports:[]ProtoPort{{  0},{  -3},},}"},
      {setup.String(),
       "&SetupPresetting{Initial:[]*NodePresetting{nil,&NodePresetting{Settings:[]*KeyValue{},"
       "Limits:nil,},},Additional:nil,}"},
      {preset.String(),
       "&NodePresetting{Settings:[]*KeyValue{&KeyValue{Key:k,Value:[49],},nil,},Limits:nil,}"},
      {rt.String(),
       "&RuntimeSettingsMeta{SettingsMeta:SettingsMeta{Schema:[123 125],},"
       "Limits:&Limits{CPU:1,RAM:<nil>,RootFS:<nil>,},}"},
      {NodeSettings{}.String(), "&NodeSettings{SettingsMeta:SettingsMeta{Schema:[],},}"},
      {ClusterSettings{}.String(), "&ClusterSettings{" + empty_rt +
                                       ",Name:,Sizing:SizingSettings{SizingRange:{0 0 0 0},"
                                       "Setup:nil,},Nodes:nil,Endpoints:[]*EndpointSettings{},}"},
      {spec.String(), "&SettingsSpec{" + empty_rt +
                          ",Name:s,Version:,Clusters:[]*ClusterSettings{},"
                          "Dependencies:map[string]*DependencySettings{a: &DependencySettings{" +
                          empty_rt +
                          ",Clusters:[]*ClusterSettings{},Dependencies:map[string]*"
                          "DependencySettings{},},b: nil,},}"},
      {status.String(), "&SettingsStatus{CommonStatus:{error ab},}"},
      {proto::String(Box<SettingsSpec>()), "nil"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  Settings kind;
  const std::string k = kind.String();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // Together with the suffix test below it leaves the long metadata text in the middle unchecked.
  EXPECT_EQ(k.rfind("&Settings{TypeMeta:{ },ObjectMeta:{", 0), 0u) << k;
  EXPECT_TRUE(k.ends_with(",Spec:nil,Status:nil,}")) << k;
  SettingsList list;
  list.Items.emplace_back();
  EXPECT_NE(list.String().find("Items:[]Settings{Settings{TypeMeta:"), std::string::npos);
  EXPECT_EQ(SettingsList{}.String().rfind("&SettingsList{TypeMeta:{ },ListMeta:{"), 0u);
}

TEST_F(SettingsTest, JsonForms) {
  EndpointSettings no_ports, empty_ports;
  // Makes the list present without adding a port. JSON keeps the distinction, null for a nil list
  // and [] for an empty one.
  empty_ports.Ports.Ensure();
  const std::pair<std::string, std::string_view> encoded[] = {
      {Json(no_ports), R"({"ports":null})"},
      {Json(empty_ports), R"({"ports":[]})"},
      {Json(ClusterSettings{}), R"({"sizing":{}})"},
      {Json(SettingsStatus{}), "{}"},
      {Json(SettingsList{}), R"({"metadata":{},"items":null})"},
  };
  for (const auto& [got, want] : encoded) EXPECT_EQ(got, want);

  // A full tree: null list elements and map values read back as absent and are written
  // again as null; keys in table order, map keys ascending.
  const std::string full =
      R"({"kind":"Settings","apiVersion":"service.orvel.corvane.io/v1",)"
      R"("metadata":{"name":"s","creationTimestamp":null},)"
      R"("spec":{"schema":{"type":"object"},"limits":{"cpu":"1"},"name":"db","version":"1.2",)"
      R"("clusters":[{"name":"main","sizing":{"initial":1,"maximum":3,"setup":{)"
      R"("initial":[{"settings":[{"key":"k","value":[1,2]},null],"limits":{"ram":"1Gi"}},null],)"
      R"("additional":{}}},"nodes":{"schema":true},)"
      R"("endpoints":[{"name":"web","network":"direct","ports":[{"name":"http","protocol":"TCP","port":80}]},null]},null],)"
      R"("dependencies":{"":null,"cache":{"clusters":[{"sizing":{}}],"dependencies":{"inner":null}}}},)"
      R"("status":{"phase":"ready","reason":"ok"}})";
  // Embedded records have no key of their own in JSON: schema and limits sit directly in spec, and
  // initial and maximum directly in sizing, although the C++ fields are one or two records further
  // down.
  Settings s;
  auto st = s.UnmarshalJSON(full);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  ASSERT_TRUE(s.Spec.has_value());
  const auto& c0 = *s.Spec->Clusters[0];
  EXPECT_FALSE(s.Spec->Clusters[1].has_value());
  EXPECT_FALSE(c0.Endpoints[1].has_value());
  EXPECT_FALSE(c0.Sizing.Setup->Initial[1].has_value());
  EXPECT_FALSE(c0.Sizing.Setup->Initial[0]->Settings[1].has_value());
  EXPECT_FALSE(s.Spec->Dependencies[""].has_value());
  EXPECT_FALSE(s.Spec->Dependencies["cache"]->Dependencies["inner"].has_value());
  EXPECT_EQ(c0.Sizing.GetMaximum(), 3u);
  EXPECT_EQ(s.Spec->GetLimits()->CPU->String(), "1");
  // Compares text and not parsed values, so key order, written nulls and omitted empty fields all
  // count. The input has to be in exactly the form the encoder produces.
  EXPECT_EQ(Json(s), full);
  // A second parser confirms that the text is valid JSON, which a match with our own input could
  // not show.
  EXPECT_TRUE(nlohmann::json::accept(Json(s)));

  // The JSON form and the wire form carry the same tree.
  Settings back = Decoded<Settings>(Wire(s));
  // The two keys are the empty one, whose value is null, and cache.
  EXPECT_EQ(back.Spec->Dependencies.size(), 2u);
  EXPECT_TRUE(back.Spec->Clusters[1].has_value());  // an absent element comes back empty
}

TEST_F(SettingsTest, DeepCopyIsIndependent) {
  Settings src;
  auto& spec = src.Spec.emplace();
  spec.RuntimeSettingsMeta.SettingsMeta.Schema = RawJSON("{}");
  spec.Clusters.push_back(Box(ClusterSettings{}));
  auto& cluster = *spec.Clusters[0];
  cluster.Endpoints.push_back(Box(EndpointSettings{}));
  cluster.Endpoints[0]->Ports.push_back(Port("http", "TCP", 80));
  cluster.Endpoints.push_back(nullptr);
  cluster.Sizing.Setup.emplace().Initial.push_back(Box(NodePresetting{}));
  cluster.Sizing.Setup->Initial[0]->Settings.push_back(
      Box(KeyValue{.Key = "k", .Value = RawJSON("1")}));
  spec.Dependencies["gone"] = nullptr;
  spec.Dependencies["db"] = Box(DependencySettings{});
  spec.Dependencies["db"]->Dependencies["inner"] = Box(DependencySettings{});
  // Present but empty, not nil, and placed two maps deep so that the distinction has to survive
  // the recursive copy.
  spec.Dependencies["db"]->Dependencies["inner"]->RuntimeSettingsMeta.SettingsMeta.Schema =
      RawJSON::Empty();
  // A snapshot of the source, compared again after the copy has been edited. Storage shared
  // between the two would show up as a difference.
  const std::string before = Json(src);

  Box<Settings> copy = src.DeepCopy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, src);
  auto& cs = *copy->Spec;
  EXPECT_FALSE(cs.Clusters[0]->Endpoints[1].has_value());
  EXPECT_FALSE(cs.Dependencies["gone"].has_value());
  EXPECT_EQ(cs.Dependencies.count("gone"), 1u);
  const auto& inner_schema = cs.Dependencies["db"]->Dependencies["inner"]->GetSchema();
  EXPECT_FALSE(inner_schema.IsNil());
  EXPECT_TRUE(inner_schema.empty());

  // The edits reach different sorts of storage: raw bytes, a port in a nested list, a boxed
  // setting, a list under a nested map and a null map value that gets replaced. A copy that was
  // shallow at one of these places would change the source.
  cs.RuntimeSettingsMeta.SettingsMeta.Schema.Ensure()[0] = '[';
  cs.Clusters[0]->Endpoints[0]->Ports[0].Name = "changed";
  cs.Clusters[0]->Sizing.Setup->Initial[0]->Settings[0]->Key = "changed";
  cs.Dependencies["db"]->Dependencies["inner"]->Clusters.push_back(nullptr);
  cs.Dependencies["gone"] = Box(DependencySettings{});
  EXPECT_EQ(Json(src), before);

  SettingsList list;
  list.Items.push_back(src);
  SettingsList list_copy;
  list.DeepCopyInto(&list_copy);
  list_copy.Items[0].Spec->Name = "changed";
  // The source had no name, so an empty string here means the change stayed in the copied list.
  EXPECT_EQ(list.Items[0].Spec->Name, "");
  // Copying keeps nil as nil. Turning it into an empty list would change the JSON from null to [].
  EXPECT_TRUE(SettingsList{}.DeepCopy()->Items.IsNil());
}

TEST_F(SettingsTest, ObjectContract) {
  Settings s;
  Object& obj = s;
  EXPECT_FALSE(s.Status.has_value());
  EXPECT_EQ(Json(s).find("status"), std::string::npos);
  // Asking for the common status through the interface creates Status if it is absent. The call is
  // therefore not a plain read: it adds a status to both the JSON and the wire form, as checked
  // below.
  auto& first = obj.CommonStatus();
  ASSERT_TRUE(s.Status.has_value());
  auto& second = obj.CommonStatus();
  // Later calls return the record that already exists. Creating it again would discard its
  // contents and leave the first reference pointing at a replaced object.
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(&first, &s.Status->CommonStatus);
  EXPECT_TRUE(Json(s).ends_with(R"("status":{}})")) << Json(s);
  const Bytes wire = Wire(s);
  // The last four bytes are field 4 with length 2, holding an empty CommonStatus as 0a 00.
  EXPECT_EQ(Bytes(wire.end() - 4, wire.end()), Hex("22 02 0a 00"));
  // A write through the reference obtained earlier is visible in the kind itself, so no separate
  // step is needed to store it.
  first.Phase = "waiting";
  EXPECT_EQ(s.Status->GetPhase(), "waiting");

  obj.SetName("n");
  auto copy = s.DeepCopyClientObject();
  ASSERT_TRUE(copy);
  // The result carries the concrete type beside the object pointer, and the cast below confirms
  // that the object really has that type.
  EXPECT_EQ(copy.type, std::type_index(typeid(Settings)));
  EXPECT_EQ(dynamic_cast<Settings&>(*copy.object).GetName(), "n");
  // Copying an absent kind gives an empty result, not a wrapper around nothing, so a caller can
  // test the result directly.
  EXPECT_FALSE(DeepCopyClientObject(Box<Settings>()));
  EXPECT_EQ(DeepCopyObject(Box<Settings>()), nullptr);
  EXPECT_EQ(DeepCopyObject(Box<SettingsList>()), nullptr);
  EXPECT_FALSE(Box<Settings>().DeepCopy().has_value());

  // Getters of absent records read zero values; embedded records lend theirs.
  EXPECT_EQ(Box<ClusterSettings>().OrEmpty().GetSizing(), SizingSettings{});
  EXPECT_FALSE(Box<SettingsSpec>().OrEmpty().GetLimits().has_value());
  SizingSettings sz;
  sz.SizingRange.Increment = 2;
  EXPECT_EQ(sz.GetIncrement(), 2u);
  SettingsStatus status;
  status.CommonStatus.Reason = "r";
  EXPECT_EQ(status.GetReason(), "r");
}

}  // namespace
}  // namespace trelvix::apis::service::v1
