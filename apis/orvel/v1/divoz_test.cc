/*
 * Pins the Divoz message types to fixed expectations in their protobuf, text and JSON forms, in
 * deep copies and in registration. Small template helpers turn a message into bytes, read one from
 * hex, or turn it into a parsed JSON tree, and they report their own failures, so the tests can
 * compare plain values. Each test begins with InitAll, because the types rely on state that the
 * packages fill at start-up. The hex strings are the wire contract: a changed byte means that data
 * written earlier is read or written differently.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "apis/orvel/v1/divoz.pb.h"
#include "apis/orvel/v1/register.h"
#include "apis/service/v1/object.h"
#include "apis/service/v1/register.h"
#include "apis/service/v1/test_util.h"
#include "platform/base/nlohmann_json.h"
#include "platform/kube/core/register.h"
#include "platform/kube/meta/register.h"

namespace trelvix::apis::orvel::v1 {
namespace {

using proto::Box;
using proto::RawJSON;
using service::v1::testing::Hex;

// The order matters: this package's Init has to follow the service package's Init. Every test
// calls this in the same process, so the Init functions have to tolerate repeated calls; the
// registration test would see doubled names or steps if this package's did not.
void InitAll() {
  kube::meta::v1::Init();
  kube::core::v1::Init();
  service::v1::Init();
  Init();
}

// A file that cannot be opened gives an empty string rather than an error, so the caller has to
// check for emptiness.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Besides encoding, this holds Size() to the number of bytes really written. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value; a failed encoding is recorded
// and the caller goes on with an empty vector.
template <class M>
std::vector<std::uint8_t> Wire(const M& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(b ? b->size() : 0, m.Size());
  return b.value_or(std::vector<std::uint8_t>{});
}

// Decodes into a fresh message. A decoding error is recorded together with the hex input, and the
// caller still receives whatever the message held at that point.
template <class M>
M FromHex(std::string_view hex) {
  M m;
  auto st = m.Unmarshal(Hex(hex));
  EXPECT_TRUE(st.has_value()) << hex << ": " << (st ? "" : st.error().What());
  return m;
}

// Comparing parsed trees instead of text makes the tests independent of key order and spacing. A
// failed encoding becomes JSON null here.
template <class M>
nlohmann::json Json(const M& m) {
  auto j = m.MarshalJSON();
  EXPECT_TRUE(j.has_value());
  return nlohmann::json::parse(j.value_or("null"));
}

TEST(DivozWire, GoldenEncodings) {
  InitAll();
  DivozMeta label;
  // A string map writes its value even when empty: the entry is `0a 01 78` for the key and `12 00`
  // for the value, five bytes in all.
  label.Labels["x"] = "";
  DivozMeta flag_absent;
  // Indexing alone creates the key with an absent raw value, and the entry then holds just the
  // key, three bytes.
  flag_absent.Flags["x"];
  DivozMeta flag_one;
  flag_one.Flags["x"] = RawJSON("1");
  DivozRuntimeMeta empty_limits;
  // Present but empty limits are written as `12 00`, while the default absent limits write
  // nothing.
  empty_limits.Limits.emplace();
  InstanceDivozStructured dep_absent;
  // The key exists but its record is absent, so the entry ends after the key. The next case has a
  // present, empty record under the same key and writes it.
  dep_absent.Dependencies["ab"] = nullptr;
  InstanceDivozStructured dep_empty;
  dep_empty.Dependencies["ab"].emplace();

  // Embedded records are written even when empty, which is why default messages are not zero bytes
  // long. In the last case `22 0a` opens a ten-byte entry: `0a 02 61 62` is the key "ab", four
  // bytes, and `12 04` starts the record, whose four bytes `22 02 0a 00` are the encoding of an
  // empty dependency from the second case.
  const std::pair<std::vector<std::uint8_t>, std::string_view> cases[] = {
      {Wire(DivozStatus{}), "0a 00"},
      {Wire(DependencyDivozStructured{}), "22 02 0a 00"},
      {Wire(EndpointDivozStructured{}), "0a 00 12 02 0a 00"},
      {Wire(ClusterDivozStructured{}), "0a 04 0a 02 0a 00 12 02 0a 00"},
      {Wire(InstanceDivozStructured{}), "0a 04 0a 02 0a 00 12 02 0a 00"},
      {Wire(NodeDivozStructured{}), "0a 04 0a 02 0a 00 12 04 0a 00 2a 00"},
      {Wire(DivozMeta{}), ""},
      {Wire(DivozRuntimeMeta{}), "0a 00"},
      {Wire(empty_limits), "0a 00 12 00"},
      {Wire(DivozRuntimeMetaWithRaw{}), "0a 02 0a 00"},
      {Wire(label), "1a 05 0a 01 78 12 00"},
      {Wire(flag_absent), "2a 03 0a 01 78"},
      {Wire(flag_one), "2a 06 0a 01 78 12 01 31"},
      {Wire(dep_absent), "0a 04 0a 02 0a 00 12 02 0a 00 22 04 0a 02 61 62"},
      {Wire(dep_empty), "0a 04 0a 02 0a 00 12 02 0a 00 22 0a 0a 02 61 62 12 04 22 02 0a 00"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, Hex(want)) << want;

  // An empty Divoz writes all three fields: both type metadata texts, the object metadata,
  // and the instance level with its ten bytes.
  auto divoz = Wire(Divoz{});
  auto meta = Wire(kube::meta::v1::ObjectMeta{});
  auto want = Hex("0a 04 0a 00 12 00 12");
  // One byte is enough for a varint length up to 127, so this holds as long as empty object
  // metadata encodes to fewer than 128 bytes.
  want.push_back(static_cast<std::uint8_t>(meta.size()));
  want.insert(want.end(), meta.begin(), meta.end());
  auto tail = Hex("1a 0a 0a 04 0a 02 0a 00 12 02 0a 00");
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(divoz, want);
  Divoz back;
  ASSERT_TRUE(back.Unmarshal(divoz).has_value());
  EXPECT_EQ(back, Divoz{});
}

TEST(DivozWire, MapEntriesAndMerging) {
  InitAll();
  // A raw value entry without a value comes back present and empty, not absent; a varint
  // field 1 inside an entry is read as the key's length.
  for (std::string_view in : {"2a 03 0a 01 78", "2a 03 08 01 78"}) {
    // These three bytes are also what an absent flag encodes to in GoldenEncodings, so an absent
    // raw value turns into a present, empty one after a round trip.
    auto m = FromHex<DivozMeta>(in);
    ASSERT_EQ(m.Flags.count("x"), 1u) << in;
    EXPECT_FALSE(m.Flags.find("x")->second.IsNil()) << in;
    EXPECT_TRUE(m.Flags.find("x")->second.empty()) << in;
  }
  // An entry without a key is filed under the empty string. Writing it again adds the explicit
  // empty key `0a 00`, so the entry grows from three bytes to five.
  auto keyless = FromHex<DivozMeta>("1a 03 12 01 76");
  EXPECT_EQ(keyless.Labels.find("")->second, "v");
  EXPECT_EQ(Wire(keyless), Hex("1a 05 0a 00 12 01 76"));

  // Unlike raw values, a message value missing from its entry stays absent, which keeps null
  // dependencies null across the wire.
  auto absent = FromHex<InstanceDivozStructured>("22 04 0a 02 61 62");
  ASSERT_EQ(absent.Dependencies.count("ab"), 1u);
  EXPECT_FALSE(absent.Dependencies.find("ab")->second.has_value());

  // A second value field in one entry replaces the first record; nothing merges.
  auto twice = FromHex<InstanceDivozStructured>("22 0d 0a 01 61 12 03 0a 01 78 12 03 1a 01 79");
  // The first record sets Actual to "x" and the second sets UID to "y". An empty Actual next to
  // UID "y" shows that the second one started from a new record.
  const auto& dep = twice.Dependencies.find("a")->second;
  ASSERT_TRUE(dep.has_value());
  EXPECT_EQ(dep->Actual, "");
  EXPECT_EQ(dep->UID, "y");

  // Two meta fields merge into one embedded block.
  auto merged = FromHex<DivozRuntimeMeta>("0a 07 1a 05 0a 01 61 12 00 0a 03 0a 01 7a");
  // The first occurrence carries the label "a" and the second carries Actual "z"; both must be
  // there afterwards.
  EXPECT_EQ(merged.DivozMeta.Actual, "z");
  EXPECT_EQ(merged.DivozMeta.Labels.count("a"), 1u);

  // Unknown fields, field 2 of the raw block among them, are skipped and not written again.
  EXPECT_EQ(Wire(FromHex<DivozRuntimeMetaWithRaw>("0a 00 12 01 00 28 05")), Hex("0a 02 0a 00"));
  // Field 4 does not exist in Divoz. Its length prefix of 1 lets the decoder step over the byte
  // `00`, which would be an illegal tag if it were read as one.
  auto skipped = FromHex<Divoz>("22 01 00");
  EXPECT_EQ(Wire(skipped), Wire(Divoz{}));
}

TEST(DivozWire, DecodingErrors) {
  InitAll();
  // A plain function pointer lets one table hold decoders for different message types.
  struct Case {
    std::string_view input;
    std::string_view want;
    Status (*decode)(std::span<const std::uint8_t>);
  };
  // Just the type of the argument is used. The inner lambda captures nothing, so the unary plus
  // can turn it into the function pointer that Case stores.
  auto as = [](auto tag) {
    using M = decltype(tag);
    return +[](std::span<const std::uint8_t> b) -> Status {
      M m;
      return m.Unmarshal(b);
    };
  };
  // A tag is the field number times eight plus the wire type: `18` is field 3 with type 0, where a
  // length-delimited type 2 is expected. An end-group tag gives different texts by place: `0c` at
  // the top level is refused with the message's name, while `1c` inside a map entry gives the skip
  // routine's text.
  const Case cases[] = {
      {"18 00", "proto: wrong wireType = 0 for field Instance", as(Divoz{})},
      {"28 00", "proto: wrong wireType = 0 for field Flags", as(DivozMeta{})},
      {"20 00", "proto: wrong wireType = 0 for field Dependencies", as(InstanceDivozStructured{})},
      {"00", "proto: InstanceDivozStructured: illegal tag 0 (wire type 0)",
       as(InstanceDivozStructured{})},
      {"0c", "proto: DivozList: wiretype end group for non-group", as(DivozList{})},
      {"22 01 1c", "proto: unexpected end of group", as(InstanceDivozStructured{})},
      {"1a 02 0a 05 61 61 61 61 61", "unexpected EOF", as(DivozMeta{})},
      {"1a 05", "unexpected EOF", as(ClusterDivozStructured{})},
  };
  for (const auto& c : cases) {
    auto st = c.decode(Hex(c.input));
    ASSERT_FALSE(st.has_value()) << c.input;
    EXPECT_EQ(st.error().What(), c.want) << c.input;
  }
  // The overflow belongs to divoz.proto, not to the service file of the embedded record.
  DivozMeta m;
  // Eleven bytes with the continuation bit set cannot form a 64-bit varint, which takes ten at
  // most, so reading the very first tag fails.
  auto st = m.Unmarshal(Hex("ff ff ff ff ff ff ff ff ff ff ff"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrIntegerOverflowDivoz()));
  EXPECT_FALSE(st.error().Is(service::v1::ErrIntegerOverflowCommon()));

  // A failing list element stays at the end of its list.
  ClusterDivozStructured c;
  // The element's content starts with `00`, an illegal tag. The list already holds the element
  // when its content is decoded, so callers must not take the list's size as the number of good
  // elements.
  ASSERT_FALSE(c.Unmarshal(Hex("22 02 00 00")).has_value());
  EXPECT_EQ(c.Nodes.size(), 1u);
}

TEST(DivozText, Forms) {
  InitAll();
  NodeDivozStructured node;
  node.NodeStatus.Ports.push_back(Box(service::v1::ProtoPort{.Name = "a", .Port = 1}));
  node.NodeStatus.Ports.push_back(Box(service::v1::ProtoPort{.Name = "b", .Port = 2}));
  ClusterDivozStructured named;
  // The reason holds the type name and an ampersand on purpose. The expected text has `v11.`
  // before the first name and no ampersand, so the rewriting of type names reaches field values
  // too.
  named.ClusterStatus.CommonStatus.Reason = "ClusterStatus&ClusterStatus";
  InstanceDivozStructured deps;
  deps.Dependencies["a"].emplace();
  // The expected text lists "B" before "a": keys are sorted by byte value, 0x42 before 0x61, not
  // by insertion or alphabet.
  deps.Dependencies["B"] = nullptr;
  DivozRuntimeMeta limits;
  limits.Limits.emplace().CPU = Box(kube::Quantity::MustParse("2"));
  Divoz amp;
  amp.ObjectMeta.Labels["x"] = "a&b";
  DivozList list;
  list.Items.emplace_back();

  const std::pair<std::string, std::string_view> exact[] = {
      {DivozStatus{}.String(), "&DivozStatus{CommonStatus:{ },}"},
      {DivozRuntimeMeta{}.String(),
       "&DivozRuntimeMeta{DivozMeta:DivozMeta{Actual:,UID:,Labels:map[string]string{},"
       "Annotations:map[string]string{},Flags:map[string]encoding_json.RawMessage{},"
       "Settings:map[string]encoding_json.RawMessage{},},Limits:nil,}"},
      {DependencyDivozStructured{}.String(),
       "&DependencyDivozStructured{Actual:,Namespace:,UID:,InstanceStatus:{{ }},}"},
      {proto::String(Box<Divoz>()), "nil"},
  };
  for (const auto& [got, want] : exact) EXPECT_EQ(got, want);

  // These texts contain long metadata parts, so the loop below looks for a fragment instead of
  // comparing the whole.
  const std::pair<std::string, std::string_view> parts[] = {
      // Only the first port loses its ampersand.
      {node.String(),
       "NodeStatus:{{ }  false  { } [ProtoPort{Name:a,Protocol:,Port:1,} "
       "&ProtoPort{Name:b,Protocol:,Port:2,}]},}"},
      {named.String(), "ClusterStatus:{{ v11.ClusterStatusClusterStatus}},"},
      {deps.String(),
       "Dependencies:map[string]*DependencyDivozStructured{B: nil,a: "
       "&DependencyDivozStructured{Actual:,Namespace:,UID:,InstanceStatus:{{ }},},},}"},
      {limits.String(), "Limits:&v11.Limits{CPU:2,RAM:<nil>,RootFS:<nil>,},}"},
      {amp.String(), "map[x:ab]"},
      {amp.String(), "},Instance:InstanceDivozStructured{"},
      {list.String(), "Items:[]Divoz{Divoz{TypeMeta:{ },"},
  };
  for (const auto& [got, want] : parts) EXPECT_NE(got.find(want), std::string::npos) << got;
}

TEST(DivozJson, Forms) {
  InitAll();
  auto empty = Json(Divoz{});
  EXPECT_TRUE(empty.contains("metadata"));
  EXPECT_EQ(empty["instance"], nlohmann::json::object());
  EXPECT_FALSE(empty.contains("kind"));
  EXPECT_FALSE(empty.contains("status"));

  // JSON tells an absent list, null, from a present empty one, `[]`. The protobuf form has no such
  // difference, so it is lost on the wire.
  DivozList absent, present;
  present.Items.Ensure();
  EXPECT_TRUE(Json(absent)["items"].is_null());
  EXPECT_EQ(Json(present)["items"], nlohmann::json::array());
  EXPECT_EQ(Wire(absent), Wire(present));

  // Null elements and values stay absent, an empty object stays present; raw values are
  // JSON, not strings.
  const std::string in =
      R"({"flags":{"f":{"a":[1,"x"]}},"clusters":[null,{}],"dependencies":{"a":null,"b":{}}})";
  InstanceDivozStructured level;
  ASSERT_TRUE(level.UnmarshalJSON(in).has_value());
  ASSERT_EQ(level.Clusters.size(), 2u);
  EXPECT_FALSE(level.Clusters[0].has_value());
  EXPECT_TRUE(level.Clusters[1].has_value());
  EXPECT_FALSE(level.Dependencies.find("a")->second.has_value());
  EXPECT_TRUE(level.Dependencies.find("b")->second.has_value());
  // Equality in this direction also shows that fields missing from the input are not invented in
  // the output.
  EXPECT_EQ(Json(level), nlohmann::json::parse(in));
}

TEST(DivozJson, RealisticObjectRoundTripsAndCopiesDeeply) {
  InitAll();
  const std::string text = ReadFile(TRELVIX_ORVEL_TESTDATA "/realistic.json");
  ASSERT_FALSE(text.empty());
  Divoz d;
  auto st = d.UnmarshalJSON(text);
  // The streamed error() is evaluated just when the assertion fails, so it is not called on a
  // successful status.
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(Json(d), nlohmann::json::parse(text));
  ASSERT_EQ(d.Instance.Clusters.size(), 3u);
  EXPECT_EQ(d.GetName(), "shop");
  EXPECT_EQ(d.GetFinalizers(), std::vector<std::string>{"orvel.corvane.io/trelvix"});

  // The protobuf form carries the same object.
  Divoz wire_back;
  ASSERT_TRUE(wire_back.Unmarshal(Wire(d)).has_value());
  EXPECT_EQ(wire_back, d);

  // This snapshot is the reference for the copies below: if an edit of a copy shows up in `d`, the
  // two share storage.
  const auto before = Json(d);
  auto obj = d.DeepCopyObject();
  auto* copy = dynamic_cast<Divoz*>(obj.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, d);
  kube::AddFinalizer(*copy, "other");
  // The edits reach through different kinds of storage: a raw byte changed in place, a nested
  // label map, optional limits, a node list and a dependency record. They index directly, so
  // realistic.json must keep these clusters, nodes, limits and the `auth` dependency.
  auto& node = *copy->Instance.Clusters[0]->Nodes[0];
  node.DivozRuntimeMetaWithRaw.Raw.find("profile::web::primary")->second.Ensure()[0] = 'f';
  node.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.DivozMeta.Labels["zone"] = "c";
  copy->Instance.DivozRuntimeMetaWithRaw.DivozRuntimeMeta.Limits->CPU =
      Box(kube::Quantity::MustParse("1"));
  copy->Instance.Clusters[1]->Nodes.push_back(nullptr);
  copy->Instance.Dependencies["auth"]->Namespace = "x";
  EXPECT_EQ(Json(d), before);

  auto boxed = d.DeepCopy();
  boxed->Instance.Clusters[2]->Endpoints[0]->EndpointStatus.Backends[0]->Ready = false;
  EXPECT_EQ(Json(d), before);

  // An absent box copies to a null object, and reading through OrEmpty gives the values of an
  // empty message.
  EXPECT_EQ(service::v1::DeepCopyObject(Box<Divoz>()), nullptr);
  EXPECT_EQ(Box<Divoz>().OrEmpty().GetInstance(), InstanceDivozStructured{});
}

// YAML to JSON: plain scalars take their YAML meaning, quoted ones stay strings.
nlohmann::json YamlToJson(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: {
      auto o = nlohmann::json::object();
      for (const auto& kv : n) o[kv.first.as<std::string>()] = YamlToJson(kv.second);
      return o;
    }
    case YAML::NodeType::Sequence: {
      auto a = nlohmann::json::array();
      for (const auto& e : n) a.push_back(YamlToJson(e));
      return a;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // yaml-cpp gives a plain scalar the tag "?", and a quoted one a different tag, so a quoted
      // "true" or "1" returns here as a string.
      if (n.Tag() != "?") return s;
      if (s == "true") return true;
      if (s == "false") return false;
      if (s == "null" || s == "~") return nullptr;
      long long v = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), v);
      // The whole scalar must be consumed to count as a number: "80" becomes 80, while "10Gi"
      // stops at the G and stays a string, as does a number too large for long long.
      if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
      return s;
    }
    default:
      return nullptr;
  }
}

// The JSON form leaves out a node level's false `ready`; backends always write theirs.
void DropFalse(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end();) {
      if (it->is_boolean() && !it->get<bool>()) {
        // erase returns the next iterator, so the loop advances by itself just in the other
        // branch. False values directly inside an array stay: `{"a":false,"b":[false]}` becomes
        // `{"b":[false]}`.
        it = j.erase(it);
      } else {
        DropFalse(*it);
        ++it;
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) DropFalse(e);
  }
}

TEST(DivozJson, ExamplesDecodeIntoTheTypes) {
  InitAll();
  for (const char* name : {"divoz-inst-a.yaml", "divoz-shop.yaml"}) {
    SCOPED_TRACE(name);
    auto want = YamlToJson(YAML::LoadFile(std::string(TRELVIX_EXAMPLES_DIR "/") + name));
    Divoz d;
    auto st = d.UnmarshalJSON(want.dump());
    ASSERT_TRUE(st.has_value()) << st.error().What();
    EXPECT_EQ(d.GetKind(), "Divoz");
    EXPECT_EQ(d.GetGroupVersionKind().Group, kGroupName);
    auto got = Json(d);
    got["metadata"].erase("creationTimestamp");  // always written; the examples leave it out
    DropFalse(want);
    DropFalse(got);  // backends always write theirs
    EXPECT_EQ(got, want);
  }
}

TEST(DivozRegistration, RegistryAndScheme) {
  InitAll();
  std::vector<std::string> names;
  // The registry is shared by the whole process, so other packages' names are filtered out first.
  // The comparison then covers order too: messages in file order, each followed by its map entries
  // by name, and the file descriptor last.
  for (const auto& e : proto::GlobalRegistry().Events()) {
    if (e.name.rfind("corvane.divoz.v1.", 0) == 0 || e.name == "divoz.proto") {
      names.push_back(e.name);
    }
  }
  const std::vector<std::string> want = {
      "corvane.divoz.v1.DivozList",
      "corvane.divoz.v1.Divoz",
      "corvane.divoz.v1.DependencyDivozStructured",
      "corvane.divoz.v1.InstanceDivozStructured",
      "corvane.divoz.v1.InstanceDivozStructured.DependenciesEntry",
      "corvane.divoz.v1.ClusterDivozStructured",
      "corvane.divoz.v1.NodeDivozStructured",
      "corvane.divoz.v1.EndpointDivozStructured",
      "corvane.divoz.v1.DivozStatus",
      "corvane.divoz.v1.DivozMeta",
      "corvane.divoz.v1.DivozMeta.AnnotationsEntry",
      "corvane.divoz.v1.DivozMeta.FlagsEntry",
      "corvane.divoz.v1.DivozMeta.LabelsEntry",
      "corvane.divoz.v1.DivozMeta.SettingsEntry",
      "corvane.divoz.v1.DivozRuntimeMeta",
      "corvane.divoz.v1.DivozRuntimeMetaWithRaw",
      "corvane.divoz.v1.DivozRuntimeMetaWithRaw.RawEntry",
      "divoz.proto",
  };
  EXPECT_EQ(names, want);
  auto d = Divoz{}.Descriptor();
  EXPECT_EQ(d.index, std::vector<int>{1});
  EXPECT_TRUE(std::ranges::equal(d.file, proto::GlobalRegistry().FindFile("divoz.proto")));
  // The index counts top-level messages from zero and leaves out the map entries, so this last
  // message has 10 although more names stand before it in the list above.
  EXPECT_EQ(DivozRuntimeMetaWithRaw{}.Descriptor().index, std::vector<int>{10});
  // One step must remain however many earlier tests have run InitAll; a second would add the kinds
  // twice.
  EXPECT_EQ(SchemeBuilder().StepCount(), 1u);

  const kube::GroupVersion service_gv = service::v1::SchemeGroupVersion();
  EXPECT_EQ(SchemeGroupVersion().String(), "orvel.corvane.io/v1");
  EXPECT_EQ(service_gv.Group, "service." + SchemeGroupVersion().Group);
  for (int round = 0; round < 2; ++round) {  // a second registry gets the same kinds
    kube::Scheme scheme;
    ASSERT_TRUE(AddToScheme(scheme).has_value());
    for (const char* kind : {"Divoz", "DivozList", "WatchEvent", "ListOptions"}) {
      EXPECT_TRUE(scheme.Recognizes(SchemeGroupVersion().WithKind(kind))) << kind;
      // Adding this package must not put its kinds under the service group, whose name merely ends
      // in this one's.
      EXPECT_FALSE(scheme.Recognizes(service_gv.WithKind(kind))) << kind;
    }
    auto obj = scheme.New(SchemeGroupVersion().WithKind("Divoz"));
    ASSERT_TRUE(obj.has_value());
    EXPECT_NE(dynamic_cast<Divoz*>(obj->get()), nullptr);
  }
}

}  // namespace
}  // namespace trelvix::apis::orvel::v1
