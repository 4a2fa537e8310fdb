// Metadata records: plain value forms, published JSON and protobuf forms, and the object
// contracts a kind gets from them.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/base/nlohmann_json.h"
#include "platform/kube/meta/generated.pb.h"
#include "platform/kube/object_meta_access.h"
#include "platform/proto/text.h"

namespace trelvix::kube::meta::v1 {
namespace {

// Returns the plain text of one value. AppendPlain adds to the string it is given, so each call
// starts from an empty one.
template <class T>
std::string Plain(const T& v) {
  std::string out;
  proto::text::AppendPlain(out, v);
  return out;
}

// Two lowercase digits per byte, so a zero byte shows as 00 and the text always has twice as many
// characters as there are bytes. The expected wire strings below rely on that.
std::string Hex(const std::vector<std::uint8_t>& b) {
  std::string out;
  for (auto c : b) out += fmt::format("{:02x}", c);
  return out;
}

// The whole-second instant shared by the tests; its seconds value also appears byte by byte in the
// expected protobuf output.
const Time kT = Time::Unix(1614834367);  // 2021-03-04 05:06:07 UTC

// The shared sample. GenerateName, SelfLink, Annotations and the deletion fields stay unset, so
// the expected texts also show how gaps are treated: plain text keeps an empty slot (two spaces
// after "web"), JSON leaves the key out. Changing a value here means changing the expected strings
// in the plain and JSON tests.
ObjectMeta FilledMeta() {
  ObjectMeta m;
  m.Name = "web";
  m.Namespace = "prod";
  m.UID = "u1";
  m.ResourceVersion = "42";
  m.Generation = 3;
  m.CreationTimestamp = kT;
  // Inserted as b then a, so that the expected a-before-b order can't come from insertion order.
  m.Labels.Ensure()["b"] = "2";
  m.Labels.Ensure()["a"] = "1";
  m.Finalizers = {"x", "y"};
  // Controller and BlockOwnerDeletion stay absent, which gives the two <nil> at the end of the
  // owner in plain text and no keys in JSON.
  m.OwnerReferences = {OwnerReference{.APIVersion = "v1", .Kind = "Pod", .Name = "p", .UID = "u2"}};
  return m;
}

// Plain text is the field values in declaration order, split by single spaces, with no names. An
// empty string still takes its slot: empty object metadata has six empty strings before
// Generation, hence six spaces before the 0.
TEST(MetaPlainValue, Forms) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  ObjectMeta deleting;
  // Half a second, to show that plain text keeps the fraction and trims its zeros: 500000000
  // nanoseconds print as .5.
  deleting.DeletionTimestamp = proto::Box<Time>(Time::Unix(1614834367, 500000000));
  // Time and Subresource are unset. The first prints as <nil> between v1 and FieldsV1, the second
  // as nothing, which leaves the space before the closing brace.
  ManagedFieldsEntry mf{.Manager = "ctl",
                        .Operation = "Update",
                        .APIVersion = "v1",
                        .FieldsType = "FieldsV1",
                        .FieldsV1 = proto::Box<FieldsV1>(FieldsV1(R"({"f:a":{}})"))};
  const Case cases[] = {
      {"empty type metadata", Plain(TypeMeta{}), "{ }"},
      {"type metadata", Plain(TypeMeta{.Kind = "Divoz", .APIVersion = "orvel.io/v1"}),
       "{Divoz orvel.io/v1}"},
      {"empty list metadata", Plain(ListMeta{}), "{   <nil>}"},
      {"list metadata", Plain(ListMeta{.ResourceVersion = "5", .Continue = "c"}), "{ 5 c <nil>}"},
      {"empty object metadata", Plain(ObjectMeta{}),
       "{      0 0001-01-01 00:00:00 +0000 UTC <nil> <nil> map[] map[] [] []  []}"},
      {"filled object metadata", Plain(FilledMeta()),
       "{web  prod  u1 42 3 2021-03-04 05:06:07 +0000 UTC <nil> <nil> map[a:1 b:2] map[] "
       "[{v1 Pod p u2 <nil> <nil>}] [x y]  []}"},
      {"deletion timestamp with fraction", Plain(deleting),
       "{      0 0001-01-01 00:00:00 +0000 UTC 2021-03-04 05:06:07.5 +0000 UTC <nil> map[] "
       "map[] [] []  []}"},
      {"managed fields entry", Plain(mf), R"({ctl Update v1 <nil> FieldsV1 {"f:a":{}} })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A present optional number prints as an address, not as its value, so the text differs from run
// to run and can only be matched by pattern. An absent one still prints <nil>.
TEST(MetaPlainValue, OptionalNumbersPrintTheirStorage) {
  OwnerReference ref{.Kind = "Pod"};
  ref.Controller = true;
  ListMeta lm;
  lm.RemainingItemCount = 0;
  // regex_match must match the whole string, so the spaces are checked too: one after the brace
  // for the empty APIVersion, three after Pod for the empty Name and UID.
  EXPECT_TRUE(std::regex_match(Plain(ref), std::regex(R"(\{ Pod   0x[0-9a-f]+ <nil>\})")))
      << Plain(ref);
  EXPECT_TRUE(std::regex_match(Plain(lm), std::regex(R"(\{   0x[0-9a-f]+\})"))) << Plain(lm);
}

// Compares exact text, so key order counts as well as content. Empty strings, zero numbers and
// empty maps are left out, while creationTimestamp stays as null and a status keeps its empty
// metadata object.
TEST(MetaJSON, PublishedKeysAndOmission) {
  struct Case {
    const char* name;
    Result<std::string> got;
    std::string want;
  };
  // CreationTimestamp is left at zero, so this row has a null timestamp next to a written one.
  ObjectMeta deleting;
  deleting.DeletionTimestamp = proto::Box<Time>(kT);
  deleting.DeletionGracePeriodSeconds = 0;  // a pointer to 0 is written
  deleting.Labels.Ensure();                 // present but empty: left out
  // Each row encodes while the table is built and keeps the Result; the loop checks it before
  // reading the text.
  const Case cases[] = {
      {"empty object metadata", ObjectMeta{}.MarshalJSON(), R"({"creationTimestamp":null})"},
      {"filled object metadata", FilledMeta().MarshalJSON(),
       R"({"name":"web","namespace":"prod","uid":"u1","resourceVersion":"42","generation":3,)"
       R"("creationTimestamp":"2021-03-04T05:06:07Z","labels":{"a":"1","b":"2"},)"
       R"("ownerReferences":[{"apiVersion":"v1","kind":"Pod","name":"p","uid":"u2"}],)"
       R"("finalizers":["x","y"]})"},
      {"deletion", deleting.MarshalJSON(),
       R"({"creationTimestamp":null,"deletionTimestamp":"2021-03-04T05:06:07Z",)"
       R"("deletionGracePeriodSeconds":0})"},
      {"type metadata: kind first", TypeMeta{.Kind = "Pod", .APIVersion = "v1"}.MarshalJSON(),
       R"({"kind":"Pod","apiVersion":"v1"})"},
      {"empty list metadata", ListMeta{}.MarshalJSON(), "{}"},
      {"status: inline type metadata, metadata never left out",
       Status{.TypeMeta = {.Kind = "Status", .APIVersion = "v1"},
              .StatusText = "Failure",
              .Reason = "NotFound",
              .Code = 404}
           .MarshalJSON(),
       R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","reason":"NotFound","code":404})"},
      {"watch event keeps the object bytes",
       WatchEvent{.Type = "ADDED", .Object = RawExtension(R"({"a": 1})")}.MarshalJSON(),
       R"({"type":"ADDED","object":{"a":1}})"},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(c.got.has_value()) << c.name << ": " << c.got.error().What();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

// Decodes a document with the metadata keys filled in, encodes it again and compares the two as
// parsed JSON, which ignores key order and spacing. The input differs from the expected output on
// purpose in three places: an unknown key, a creation time with an offset, and a deletion time
// with a fraction.
TEST(MetaJSON, RoundTripKeepsEveryField) {
  const std::string in = R"({"name":"web","generateName":"web-","namespace":"prod",
    "selfLink":"/api/v1/x","uid":"u1","resourceVersion":"42","generation":7,
    "creationTimestamp":"2021-03-04T06:06:07+01:00","deletionTimestamp":"2021-03-04T05:06:07.25Z",
    "deletionGracePeriodSeconds":30,"labels":{"app":"web"},"annotations":{"a":"<&>"},
    "ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"rs","uid":"u9",
      "controller":true,"blockOwnerDeletion":false}],
    "finalizers":["orphan"],"clusterName":"c1",
    "managedFields":[{"manager":"kubectl","operation":"Apply","apiVersion":"v1",
      "time":"2021-03-04T05:06:07Z","fieldsType":"FieldsV1","fieldsV1":{"f:metadata":{}},
      "subresource":"status"}],
    "someFutureKey":{"ignored":true}})";
  ObjectMeta m;
  ASSERT_TRUE(m.UnmarshalJSON(in)) << "decode";
  // 06:06:07+01:00 is the same instant as 05:06:07 UTC.
  EXPECT_EQ(m.CreationTimestamp, kT);
  ASSERT_TRUE(m.OwnerReferences[0].Controller.has_value());
  // Presence is checked before the value: an explicit false must stay apart from an absent field,
  // or it would vanish when encoded again.
  ASSERT_TRUE(m.OwnerReferences[0].BlockOwnerDeletion.has_value());
  EXPECT_FALSE(*m.OwnerReferences[0].BlockOwnerDeletion);
  auto out = m.MarshalJSON();
  ASSERT_TRUE(out) << out.error().What();
  auto want = nlohmann::json::parse(in);
  // Unknown keys are accepted when decoding but not kept, so the expected document must lose this
  // one.
  want.erase("someFutureKey");
  want["creationTimestamp"] = "2021-03-04T05:06:07Z";  // UTC, whole seconds
  want["deletionTimestamp"] = "2021-03-04T05:06:07Z";
  EXPECT_EQ(nlohmann::json::parse(*out), want);
  // The parsed comparison can't see escaping, since an escaped and a literal < parse to the same
  // character. This looks at the raw text instead.
  EXPECT_NE(out->find(R"(\u003c\u0026\u003e)"), std::string::npos) << *out;
}

// A decode error must name the record and key at fault. For a nested record that is the inner
// type, so a bad controller reports OwnerReference rather than ObjectMeta. The last row has a
// space where RFC 3339 text needs a T, and only its key is looked for.
TEST(MetaJSON, WrongTypesNameTheField) {
  struct Case {
    const char* json;
    const char* needle;
  };
  const Case cases[] = {
      {R"({"name":5})", "ObjectMeta.name"},
      {R"({"generation":"3"})", "ObjectMeta.generation"},
      {R"({"labels":["a"]})", "ObjectMeta.labels"},
      {R"({"finalizers":"x"})", "ObjectMeta.finalizers"},
      {R"({"ownerReferences":[{"controller":"yes"}]})", "OwnerReference.controller"},
      {R"({"creationTimestamp":"2021-03-04 05:06:07Z"})", "creationTimestamp"},
  };
  for (const auto& c : cases) {
    ObjectMeta m;
    auto st = m.UnmarshalJSON(c.json);
    ASSERT_FALSE(st) << c.json;
    EXPECT_NE(st.error().What().find(c.needle), std::string::npos)
        << c.json << ": " << st.error().What();
  }
}

// Pins the exact bytes. A tag is the field number times 8 plus the wire type, so 3800 is field 7
// as varint 0, and 7a00 is field 15 with length 0.
TEST(MetaWire, NonPointerFieldsAreAlwaysWritten) {
  struct Case {
    const char* name;
    Result<std::vector<std::uint8_t>> got;
    std::string want;
  };
  ListMeta lm;
  lm.RemainingItemCount = 0;
  // In the last row 4208 opens field 8 with 8 bytes: 08 and the varint bfd5818206 (1614834367),
  // then 1000 for zero nanos. Each label is its own field 11 entry: 5a06, then 0a0161 for key a
  // and 120131 for value 1.
  const Case cases[] = {
      // name..resourceVersion "", generation 0, creationTimestamp {}, clusterName "".
      {"empty object metadata", ObjectMeta{}.Marshal(),
       "0a0012001a0022002a00320038004200"
       "7a00"},
      {"empty type metadata", TypeMeta{}.Marshal(), "0a001200"},
      {"pointer set to zero", lm.Marshal(),
       "0a001200"
       "1a00"
       "2000"},
      {"map entries in key order, time as seconds and zero nanos",
       ObjectMeta{.Name = "a",
                  .CreationTimestamp = kT,
                  .Labels = proto::Map<proto::Text>{{"b", "2"}, {"a", "1"}}}
           .Marshal(),
       "0a016112001a0022002a0032003800"
       "420808bfd5818206"
       "1000"
       "5a060a01611201"
       "31"
       "5a060a0162120132"
       "7a00"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name;
    EXPECT_EQ(Hex(*c.got), c.want) << c.name;
  }
}

// Starts from the sample and adds the cases most easily lost on the wire: a pointer to zero, an
// empty map and present but empty raw bytes.
TEST(MetaWire, RoundTrip) {
  ObjectMeta m = FilledMeta();
  m.DeletionTimestamp = proto::Box<Time>(kT);
  m.DeletionGracePeriodSeconds = 0;
  m.Annotations.Ensure();
  m.ManagedFields = {ManagedFieldsEntry{.Manager = "ctl",
                                        .Time = proto::Box<Time>(kT),
                                        .FieldsV1 = proto::Box<FieldsV1>(FieldsV1(std::string()))}};
  auto bytes = m.Marshal();
  ASSERT_TRUE(bytes);
  ObjectMeta back;
  ASSERT_TRUE(back.Unmarshal(*bytes));
  // Protobuf cannot tell an empty map from an absent one.
  m.Annotations = {};
  EXPECT_EQ(back, m);
  // The raw bytes must come back as present, not as absent.
  EXPECT_TRUE(back.ManagedFields[0].FieldsV1->Raw().has_value());
}

// A kind shaped like the generated ones, implementing the client-object contract through
// the generated metadata.
struct Widget : ClientObjectImpl<Widget> {
  // The forwarding base reaches these members by name, so TypeMeta and ObjectMeta must be spelled
  // exactly so.
  meta::v1::TypeMeta TypeMeta;
  meta::v1::ObjectMeta ObjectMeta;
};
struct WidgetList : ListObjectImpl<WidgetList> {
  meta::v1::TypeMeta TypeMeta;
  meta::v1::ListMeta ListMeta;
  proto::List<Widget> Items;
};

// Writes through the interface and reads the struct members, or the other way round, to prove that
// both see the same storage.
TEST(MetaObjectContract, AccessorsReachTheGeneratedMembers) {
  Widget w;
  ClientObject& obj = w;
  obj.SetName("w1");
  obj.SetNamespace("ns");
  obj.SetGroupVersionKind(GroupVersionKind{"orvel.io", "v1", "Widget"});
  EXPECT_EQ(w.TypeMeta.APIVersion, "orvel.io/v1");
  EXPECT_EQ(obj.GetName(), "w1");

  EXPECT_TRUE(obj.GetFinalizers().empty());
  // Reading an absent list gives an empty vector and must not create the list as a side effect.
  EXPECT_TRUE(w.ObjectMeta.Finalizers.IsNil());
  EXPECT_TRUE(AddFinalizer(obj, "orvel.io/cleanup"));
  EXPECT_FALSE(AddFinalizer(obj, "orvel.io/cleanup"));
  EXPECT_EQ(w.ObjectMeta.Finalizers.size(), 1u);

  EXPECT_FALSE(obj.GetDeletionTimestamp().has_value());
  EXPECT_FALSE(IsBeingDeleted(obj));
  obj.SetDeletionTimestamp(kT);
  ASSERT_TRUE(w.ObjectMeta.DeletionTimestamp.has_value());
  EXPECT_TRUE(IsBeingDeleted(obj));
  obj.SetDeletionTimestamp(std::nullopt);
  // Checks the member itself, because IsBeingDeleted would also be false for a stored zero time.
  EXPECT_FALSE(w.ObjectMeta.DeletionTimestamp.has_value());

  obj.SetDeletionGracePeriodSeconds(0);
  EXPECT_EQ(obj.GetDeletionGracePeriodSeconds(), std::optional<std::int64_t>(0));
  obj.SetLabels({{"a", "1"}});
  EXPECT_EQ(w.ObjectMeta.Labels.find("a")->second, "1");
  obj.SetClusterName("c");
  EXPECT_EQ(w.ObjectMeta.ZZZ_DeprecatedClusterName, "c");

  auto copy = obj.DeepCopyObject();
  obj.SetName("changed");
  // The reference cast throws if the copy is not a Widget. The copy was taken before the rename,
  // so it keeps w1.
  EXPECT_EQ(dynamic_cast<Widget&>(*copy).ObjectMeta.Name, "w1");

  WidgetList list;
  list.Items = {w};
  ListObject& l = list;
  l.SetRemainingItemCount(2);
  // The remaining count is stored as given and is unrelated to the number of items held, here 2
  // against 1.
  EXPECT_EQ(list.ListMeta.RemainingItemCount, std::optional<std::int64_t>(2));
  EXPECT_EQ(l.ItemCount(), 1u);
}

}  // namespace
}  // namespace trelvix::kube::meta::v1
