/*
 * Holds the Operation messages to exact bytes, error texts, text and JSON forms, copy behaviour
 * and registration. The helpers encode, decode and parse while checking success, and every test
 * runs InitAll before it touches a message. Beyond the hand-written hex, one test gives the
 * encoded bytes to libprotobuf, which reads them by the registered descriptors, so the encoder and
 * the descriptors are checked against an independent implementation. Much of the rest guards the
 * difference between absent and present-but-empty values, which bytes, text and JSON treat
 * differently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apis/orvel/v1alpha1/operation.pb.h"
#include "apis/orvel/v1alpha1/register.h"
#include "apis/service/v1/test_util.h"
#include "platform/base/nlohmann_json.h"
#include "platform/kube/meta/register.h"
#include "platform/proto/testing/oracle.h"

namespace trelvix::apis::orvel::v1alpha1 {
namespace {

namespace pb = google::protobuf;
using proto::Box;
using proto::RawJSON;
using service::v1::testing::Hex;

// The metadata package comes first because Operation and OperationList embed its records and the
// file descriptor refers to its types. Repeated calls from the tests must have no further effect.
void InitAll() {
  kube::meta::v1::Init();
  Init();
}

// Size() is compared with the real length on each use, since a wrong size would also break the
// length prefix of an enclosing record. After a failed encoding the caller gets an empty vector
// and the test is marked as failed.
template <class M>
std::vector<std::uint8_t> Wire(const M& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(b ? b->size() : 0, m.Size());
  return b.value_or(std::vector<std::uint8_t>{});
}

// The decoder works on a new message. An error is recorded without ending the test, and the partly
// filled message is returned.
template <class M>
M FromHex(std::string_view hex) {
  M m;
  auto st = m.Unmarshal(Hex(hex));
  EXPECT_TRUE(st.has_value()) << hex << ": " << (st ? "" : st.error().What());
  return m;
}

// Parsing the output proves it is valid JSON and lets the tests ignore key order.
template <class M>
nlohmann::json Json(const M& m) {
  auto j = m.MarshalJSON();
  EXPECT_TRUE(j.has_value());
  return nlohmann::json::parse(j.value_or("null"));
}

TEST(OperationWire, GoldenEncodings) {
  InitAll();
  OperationStatus one_empty;
  one_empty.Conditions.push_back(Box(StatusCondition{}));
  OperationStatus one_absent;
  one_absent.Conditions.push_back(nullptr);
  OperationSpec args_empty;
  // This is a present raw value of zero length, as opposed to the absent default.
  args_empty.Arguments = RawJSON("");
  OperationSpec full{.AgentName = "ag",
                     .ProcedureKind = "k",
                     .Procedure = "p",
                     .Arguments = RawJSON("{}"),
                     .Version = "1",
                     .Cancel = true};
  OperationStatus status{.Phase = "Done", .Values = RawJSON("1"), .Closed = true};
  status.Conditions.push_back(Box(StatusCondition{.Type = "t", .Satisfied = "True"}));

  // Empty strings, false and absent raw values take no bytes, so default messages encode to
  // nothing. For `status`, `0a 09` announces a condition of nine bytes: three for the type "t" and
  // six for "True". Then come the phase, the raw value and `20 01`, which is field 4 as a varint
  // with the value true.
  const std::pair<std::vector<std::uint8_t>, std::string_view> cases[] = {
      {Wire(OperationSpec{}), ""},
      {Wire(OperationStatus{}), ""},
      {Wire(StatusCondition{}), ""},
      {Wire(OperationSpec{.Cancel = true}), "30 01"},
      {Wire(OperationStatus{.Closed = true}), "20 01"},
      {Wire(one_empty), "0a 00"},
      // An absent element is written as an empty record, as Size counts it.
      {Wire(one_absent), "0a 00"},
      {Wire(StatusCondition{.Type = "a"}), "0a 01 61"},
      {Wire(StatusCondition{.Type = "a", .Satisfied = "b", .Reason = "c", .Message = "d"}),
       "0a 01 61 12 01 62 1a 01 63 22 01 64"},
      // A present empty raw value is not written, like an absent one.
      {Wire(args_empty), ""},
      {Wire(full), "0a 02 61 67 12 01 6b 1a 01 70 22 02 7b 7d 2a 01 31 30 01"},
      {Wire(status), "0a 09 0a 01 74 12 04 54 72 75 65 12 04 44 6f 6e 65 1a 01 31 20 01"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, Hex(want)) << want;

  // An empty Operation writes both metadata records and neither optional record; with a `spec`
  // it adds the tag of the `spec` field and a zero length.
  auto meta = Wire(kube::meta::v1::ObjectMeta{});
  // The first six bytes are the type metadata: field 1, four bytes long, with two empty strings.
  // The final `12` is the tag of the object metadata, whose length and content are added next.
  auto head = Hex("0a 04 0a 00 12 00 12");
  // The cast writes the length as a single byte, which is a correct varint up to 127. The same
  // limit applies to the list metadata and to the item further down.
  head.push_back(static_cast<std::uint8_t>(meta.size()));
  head.insert(head.end(), meta.begin(), meta.end());
  EXPECT_EQ(Wire(Operation{}), head);
  Operation with_spec;
  // An emplaced spec has no content but is present, and presence alone makes the encoder write its
  // tag and length.
  with_spec.Spec.emplace();
  auto want = head;
  for (auto b : Hex("1a 00")) want.push_back(b);
  EXPECT_EQ(Wire(with_spec), want);

  // Every list item is written, also an empty one.
  OperationList list;
  list.Items.emplace_back();
  auto list_meta = Wire(kube::meta::v1::ListMeta{});
  auto lw = Hex("0a 04 0a 00 12 00 12");
  lw.push_back(static_cast<std::uint8_t>(list_meta.size()));
  lw.insert(lw.end(), list_meta.begin(), list_meta.end());
  lw.push_back(0x1a);
  // The item's content is the encoding of an empty Operation built above, so a change to that
  // encoding moves this expectation along with it.
  lw.push_back(static_cast<std::uint8_t>(head.size()));
  lw.insert(lw.end(), head.begin(), head.end());
  EXPECT_EQ(Wire(list), lw);
  // No bytes give a default list, and the real input is decoded into it on the next line.
  auto back = FromHex<OperationList>("");
  ASSERT_TRUE(back.Unmarshal(lw).has_value());
  EXPECT_EQ(back, list);
}

TEST(OperationWire, DecodingFillsAndMerges) {
  InitAll();
  // A bool is read as a full varint, and a value other than zero means true. In the third input
  // `80 01` is 128: its first byte carries seven zero bits, so a decoder that looked at that
  // byte's payload alone would wrongly give false.
  EXPECT_TRUE(FromHex<OperationSpec>("30 02").Cancel);
  EXPECT_FALSE(FromHex<OperationSpec>("30 00").Cancel);
  EXPECT_TRUE(FromHex<OperationStatus>("20 80 01").Closed);

  // A zero-length raw value is present and empty; JSON then leaves it out.
  auto args = FromHex<OperationSpec>("22 00");
  EXPECT_FALSE(args.Arguments.IsNil());
  EXPECT_TRUE(args.Arguments.empty());
  EXPECT_EQ(Json(args), nlohmann::json::object());

  // No bytes leave a filled message unchanged; unknown field 7 (varint) is dropped.
  OperationSpec kept{.AgentName = "x", .Cancel = true};
  ASSERT_TRUE(kept.Unmarshal({}).has_value());
  ASSERT_TRUE(kept.Unmarshal(Hex("38 05")).has_value());
  EXPECT_EQ(kept, (OperationSpec{.AgentName = "x", .Cancel = true}));

  // Strings and raw values are replaced per occurrence; spec occurrences merge.
  auto twice = FromHex<OperationSpec>("0a 01 61 0a 01 62 22 01 31 22 01 32");
  EXPECT_EQ(twice.AgentName, "b");
  EXPECT_EQ(twice.Arguments, RawJSON("2"));
  // The first two records are both field 3: one sets the agent name to "a", the other sets cancel.
  // Both values survive because the second record is decoded into the spec that the first one
  // created.
  auto op = FromHex<Operation>("1a 03 0a 01 61 1a 02 30 01 22 02 20 01");
  ASSERT_TRUE(op.Spec.has_value());
  EXPECT_EQ(op.Spec->AgentName, "a");
  EXPECT_TRUE(op.Spec->Cancel);
  ASSERT_TRUE(op.Status.has_value());
  EXPECT_TRUE(op.Status->Closed);

  // Each condition occurrence appends; an empty one decodes to a present, empty record.
  auto conds = FromHex<OperationStatus>("0a 00 0a 03 0a 01 62");
  ASSERT_EQ(conds.Conditions.size(), 2u);
  ASSERT_TRUE(conds.Conditions[0].has_value());
  // An empty record must not be mistaken for an absent condition, even though both are written as
  // `0a 00`. This is why a null condition does not come back as null from the protobuf form.
  EXPECT_EQ(*conds.Conditions[0], StatusCondition{});
  EXPECT_EQ(conds.Conditions[1]->Type, "b");
}

TEST(OperationWire, DecodingErrors) {
  InitAll();
  // The decoder is stored as a function pointer so that rows for different message types fit in
  // one array.
  struct Case {
    std::string_view input;
    std::string_view want;
    Status (*decode)(std::span<const std::uint8_t>);
  };
  // Takes a sample message for its type alone and returns a decoder for that type; the inner
  // lambda has no captures, which the conversion to a pointer requires.
  auto as = [](auto tag) {
    using M = decltype(tag);
    return +[](std::span<const std::uint8_t> b) -> Status {
      M m;
      return m.Unmarshal(b);
    };
  };
  // The wire type is checked before a value is read, so a lone `08` reports the wrong type and not
  // a missing value. Types 6 and 7 do not exist and are reported for unknown field 7, `3e` and
  // `3f`. A nested failure comes back unchanged: `1a 01 3c` decoded as an Operation names
  // OperationSpec. In the last row nine `ff` bytes and `01` set all 64 bits, which is -1 as a
  // signed length.
  const Case cases[] = {
      {"0c", "proto: OperationList: wiretype end group for non-group", as(OperationList{})},
      {"0c", "proto: Operation: wiretype end group for non-group", as(Operation{})},
      {"0c", "proto: OperationSpec: wiretype end group for non-group", as(OperationSpec{})},
      {"0c", "proto: OperationStatus: wiretype end group for non-group", as(OperationStatus{})},
      {"0c", "proto: StatusCondition: wiretype end group for non-group", as(StatusCondition{})},
      {"00", "proto: OperationList: illegal tag 0 (wire type 0)", as(OperationList{})},
      {"02", "proto: Operation: illegal tag 0 (wire type 2)", as(Operation{})},
      {"05", "proto: OperationSpec: illegal tag 0 (wire type 5)", as(OperationSpec{})},
      {"00", "proto: OperationStatus: illegal tag 0 (wire type 0)", as(OperationStatus{})},
      {"00", "proto: StatusCondition: illegal tag 0 (wire type 0)", as(StatusCondition{})},
      {"08", "proto: wrong wireType = 0 for field TypeMeta", as(OperationList{})},
      {"10 00", "proto: wrong wireType = 0 for field ListMeta", as(OperationList{})},
      {"18 00", "proto: wrong wireType = 0 for field Items", as(OperationList{})},
      {"10 00", "proto: wrong wireType = 0 for field ObjectMeta", as(Operation{})},
      {"18 00", "proto: wrong wireType = 0 for field Spec", as(Operation{})},
      {"20 00", "proto: wrong wireType = 0 for field Status", as(Operation{})},
      {"08", "proto: wrong wireType = 0 for field AgentName", as(OperationSpec{})},
      {"10 00", "proto: wrong wireType = 0 for field ProcedureKind", as(OperationSpec{})},
      {"18 00", "proto: wrong wireType = 0 for field Procedure", as(OperationSpec{})},
      {"20 00", "proto: wrong wireType = 0 for field Arguments", as(OperationSpec{})},
      {"28 00", "proto: wrong wireType = 0 for field Version", as(OperationSpec{})},
      {"32 00", "proto: wrong wireType = 2 for field Cancel", as(OperationSpec{})},
      {"08 00", "proto: wrong wireType = 0 for field Conditions", as(OperationStatus{})},
      {"10 00", "proto: wrong wireType = 0 for field Phase", as(OperationStatus{})},
      {"18 00", "proto: wrong wireType = 0 for field Values", as(OperationStatus{})},
      {"25 00 00 00 00", "proto: wrong wireType = 5 for field Closed", as(OperationStatus{})},
      {"08 00", "proto: wrong wireType = 0 for field Type", as(StatusCondition{})},
      {"10 00", "proto: wrong wireType = 0 for field Satisfied", as(StatusCondition{})},
      {"18 00", "proto: wrong wireType = 0 for field Reason", as(StatusCondition{})},
      {"20 00", "proto: wrong wireType = 0 for field Message", as(StatusCondition{})},
      {"3e", "proto: illegal wireType 6", as(OperationSpec{})},
      {"3f", "proto: illegal wireType 7", as(StatusCondition{})},
      // An end-group tag is refused at the top level before the skip routine sees it.
      {"3c", "proto: OperationSpec: wiretype end group for non-group", as(OperationSpec{})},
      {"1a 01 3c", "proto: OperationSpec: wiretype end group for non-group", as(Operation{})},
      {"0a 05 61", "unexpected EOF", as(OperationSpec{})},
      {"30", "unexpected EOF", as(OperationSpec{})},
      {"39 00 00", "unexpected EOF", as(OperationSpec{})},
      {"1a 02 0a 05", "unexpected EOF", as(Operation{})},
      {"0a ff ff ff ff ff ff ff ff ff 01", "proto: negative length found during unmarshaling",
       as(StatusCondition{})},
  };
  for (const auto& c : cases) {
    auto st = c.decode(Hex(c.input));
    ASSERT_FALSE(st.has_value()) << c.input;
    // The whole message is compared, so rewording an error text breaks this table.
    EXPECT_EQ(st.error().What(), c.want) << c.input;
  }

  // The sentinels are the file's own values, recognised by identity.
  struct Sentinel {
    std::string_view input;
    // A reference, not a copy, keeps the comparison about the very object that the accessor
    // returns.
    const Error& want;
  };
  // The first varint has ten continuation bytes before its end, one byte more than 64 bits can
  // use, so it overflows. The second is a complete ten-byte varint that reads as the length -1.
  const Sentinel sentinels[] = {
      {"30 ff ff ff ff ff ff ff ff ff ff 01", ErrIntegerOverflowOperation()},
      {"22 ff ff ff ff ff ff ff ff ff 01", ErrNegativeLengthOperation()},
  };
  for (const auto& s : sentinels) {
    OperationSpec m;
    auto st = m.Unmarshal(Hex(s.input));
    ASSERT_FALSE(st.has_value()) << s.input;
    EXPECT_TRUE(st.error().Is(s.want)) << s.input << ": " << st.error().What();
  }

  // What was decoded before the failure stays.
  OperationSpec partial;
  // The agent name and cancel are complete before the final `08`, which is field 1 with the wrong
  // wire type. Decoding does not roll back, so a caller has to discard the message after an error
  // if it needs all or nothing.
  ASSERT_FALSE(partial.Unmarshal(Hex("0a 01 61 30 01 08")).has_value());
  EXPECT_EQ(partial, (OperationSpec{.AgentName = "a", .Cancel = true}));
  OperationStatus st_partial;
  // The first condition is good and the second contains the illegal tag `00`. The size is still 2,
  // because an element joins the list before its content is decoded.
  ASSERT_FALSE(st_partial.Unmarshal(Hex("0a 02 0a 00 0a 01 00")).has_value());
  EXPECT_EQ(st_partial.Conditions.size(), 2u);
}

TEST(OperationWire, SkipRoutine) {
  InitAll();
  // The count covers one whole field including its tag: `08 96 01` is one tag byte and a two-byte
  // varint, so 3. A group runs to its matching end tag. In the last row two groups open and two
  // close, which makes 4, and `08 01` belongs to the next field.
  const std::pair<std::string_view, std::int64_t> lengths[] = {
      {"08 96 01", 3},                    // varint
      {"09 01 02 03 04 05 06 07 08", 9},  // fixed 64
      {"0d 01 02 03 04", 5},              // fixed 32
      {"0a 03 61 62 63", 5},              // length-delimited
      {"0b 08 01 0c", 4},                 // group with a varint inside
      {"0b 0b 0c 0c 08 01", 4},           // nested groups; what follows is not counted
  };
  for (const auto& [in, want] : lengths) {
    auto n = skipOperation(Hex(in));
    ASSERT_TRUE(n.has_value()) << in << ": " << n.error().What();
    EXPECT_EQ(*n, want) << in;
  }
  // An end tag with no open group and a group that is not closed are different errors. The latter,
  // `0b 08 01`, runs out of input while still looking for its end tag.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"0c", "proto: unexpected end of group"},
      {"0e", "proto: illegal wireType 6"},
      {"0b 08 01", "unexpected EOF"},
      {"08", "unexpected EOF"},
      {"ff ff ff ff ff ff ff ff ff ff 01", "proto: integer overflow"},
      {"0a ff ff ff ff ff ff ff ff ff 01", "proto: negative length found during unmarshaling"},
  };
  for (const auto& [in, want] : failures) {
    auto n = skipOperation(Hex(in));
    ASSERT_FALSE(n.has_value()) << in;
    EXPECT_EQ(n.error().What(), want) << in;
  }
  // The text was compared above; this also requires the exact error object, so that callers can
  // test for it with Is.
  EXPECT_TRUE(skipOperation(Hex("0c")).error().Is(ErrUnexpectedGroupEndOperation()));
}

TEST(OperationText, Forms) {
  InitAll();
  OperationStatus status{.Phase = "Running", .Values = RawJSON("[1]"), .Closed = true};
  // A null element is kept as an element in the text form and printed as `nil`.
  status.Conditions.push_back(nullptr);
  status.Conditions.push_back(Box(StatusCondition{.Type = "Ready", .Satisfied = "True"}));
  OperationList list;
  list.Items.emplace_back();
  list.Items[0].ObjectMeta.Name = "op";

  // Raw values are printed as lists of decimal byte values, not as JSON: "{}" becomes `[123 125]`
  // and "[1]" becomes `[91 49 93]`. An absent raw value prints as `[]`.
  const std::pair<std::string, std::string_view> exact[] = {
      {OperationSpec{}.String(),
       "&OperationSpec{AgentName:,ProcedureKind:,Procedure:,Arguments:[],Version:,"
       "Cancel:false,}"},
      {OperationSpec{.AgentName = "a", .Arguments = RawJSON("{}"), .Cancel = true}.String(),
       "&OperationSpec{AgentName:a,ProcedureKind:,Procedure:,Arguments:[123 125],Version:,"
       "Cancel:true,}"},
      {status.String(),
       "&OperationStatus{Conditions:[]*StatusCondition{nil,&StatusCondition{Type:Ready,"
       "Satisfied:True,Reason:,Message:,},},Phase:Running,Values:[91 49 93],Closed:true,}"},
      {StatusCondition{}.String(), "&StatusCondition{Type:,Satisfied:,Reason:,Message:,}"},
      {proto::String(Box<Operation>()), "nil"},
      {proto::String(Box<OperationStatus>()), "nil"},
  };
  for (const auto& [got, want] : exact) EXPECT_EQ(got, want);

  Operation bare;
  bare.TypeMeta.Kind = "Operation";
  const std::string text = bare.String();
  // rfind with position 0 matches just at the start of the text. Beginning and end are checked
  // separately so that the layout of the metadata in between stays free to change.
  EXPECT_EQ(text.rfind("&Operation{TypeMeta:{Operation ", 0), 0u) << text;
  EXPECT_NE(text.find(",ObjectMeta:{"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(",Spec:nil,Status:nil,}")) << text;

  const std::string ltext = list.String();
  EXPECT_EQ(ltext.rfind("&OperationList{TypeMeta:{ },ListMeta:{", 0), 0u) << ltext;
  // The items are values and not pointers, so they carry the type name without an ampersand,
  // unlike the list itself.
  EXPECT_NE(ltext.find(",Items:[]Operation{Operation{TypeMeta:{ },ObjectMeta:{op "),
            std::string::npos)
      << ltext;
}

TEST(OperationJson, Forms) {
  InitAll();
  // Without spec and status only the set type keys and the metadata appear.
  Operation bare;
  bare.TypeMeta.Kind = "Operation";
  bare.TypeMeta.APIVersion = "orvel.corvane.io/v1alpha1";
  auto j = Json(bare);
  EXPECT_EQ(j["kind"], "Operation");
  EXPECT_EQ(j["apiVersion"], "orvel.corvane.io/v1alpha1");
  EXPECT_TRUE(j["metadata"].is_object());
  // The count catches extra keys, which the lookups above would miss: a null `spec` or `status`
  // would make it more than three. For a default Operation even the type keys go, leaving the
  // metadata.
  EXPECT_EQ(j.size(), 3u) << j.dump();
  EXPECT_EQ(Json(Operation{}).size(), 1u);

  OperationList absent, present;
  // Ensure turns the absent list into a present one without adding an element, which is enough to
  // change the output from null to `[]`.
  present.Items.Ensure();
  EXPECT_TRUE(Json(absent)["items"].is_null());
  EXPECT_EQ(Json(present)["items"], nlohmann::json::array());

  // Raw values are JSON, not strings; null conditions stay absent and come back as null.
  const std::string in =
      R"({"metadata":{"name":"op","namespace":"ns","creationTimestamp":null},)"
      R"("spec":{"agentName":"agent","procedureKind":"k","procedure":"p",)"
      R"("arguments":{"a":[1,"x",null]},"version":"2","cancel":true},)"
      R"("status":{"conditions":[null,{"type":"Ready","satisfied":"True","reason":"r",)"
      R"("message":"m"}],"phase":"Done","values":"text","closed":true}})";
  Operation op;
  ASSERT_TRUE(op.UnmarshalJSON(in).has_value());
  ASSERT_TRUE(op.Spec.has_value());
  // The raw value keeps the JSON text as it stood in the input, including the null inside the
  // array.
  EXPECT_EQ(op.Spec->Arguments, RawJSON(R"({"a":[1,"x",null]})"));
  EXPECT_TRUE(op.Spec->Cancel);
  ASSERT_TRUE(op.Status.has_value());
  ASSERT_EQ(op.Status->Conditions.size(), 2u);
  EXPECT_FALSE(op.Status->Conditions[0].has_value());
  EXPECT_EQ(op.Status->Conditions[1]->Message, "m");
  // For a JSON string the raw value includes the quotation marks, so it remains a complete JSON
  // value by itself.
  EXPECT_EQ(op.Status->Values, RawJSON(R"("text")"));
  EXPECT_EQ(op.GetName(), "op");
  // The input spells out `"creationTimestamp":null` because the metadata encoder writes that key
  // even when it is unset; without it the two trees would differ.
  EXPECT_EQ(Json(op), nlohmann::json::parse(in));

  // The JSON round trip and the protobuf round trip keep the value.
  Operation again;
  // The encoding is dereferenced without a check because Json(op) has just encoded the same object
  // successfully.
  ASSERT_TRUE(again.UnmarshalJSON(*op.MarshalJSON()).has_value());
  EXPECT_EQ(again, op);

  // Bad input is an error naming the place, not a silent drop.
  Operation bad;
  auto st = bad.UnmarshalJSON(R"({"spec":{"cancel":"yes"}})");
  ASSERT_FALSE(st.has_value());
  // The key's name in the text is what matters here; the rest of the wording is left open.
  EXPECT_NE(st.error().What().find("cancel"), std::string::npos) << st.error().What();
}

TEST(OperationCopy, DeepCopiesOwnTheirStorage) {
  InitAll();
  Operation op;
  op.ObjectMeta.Name = "op";
  op.ObjectMeta.Labels["a"] = "1";
  op.Spec.emplace().Arguments = RawJSON("{}");
  // The null condition and the present, empty raw value below are the cases that a careless copy
  // would turn into an empty record or an absent value.
  op.Status.emplace().Conditions.push_back(nullptr);
  op.Status->Conditions.push_back(Box(StatusCondition{.Type = "t"}));
  op.Status->Values = RawJSON("");

  Box<Operation> copy = op.DeepCopy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(*copy, op);
  EXPECT_FALSE(copy->Status->Conditions[0].has_value());
  EXPECT_FALSE(copy->Status->Values.IsNil());  // present and empty stays so
  // The copy is changed in a raw value, inside a boxed condition and in a map. The original must
  // keep its old values, or the two would share that storage.
  copy->Spec->Arguments = RawJSON("[]");
  copy->Status->Conditions[1]->Type = "changed";
  copy->ObjectMeta.Labels["a"] = "2";
  EXPECT_EQ(op.Spec->Arguments, RawJSON("{}"));
  EXPECT_EQ(op.Status->Conditions[1]->Type, "t");
  EXPECT_EQ(op.ObjectMeta.Labels["a"], "1");

  OperationSpec into{.AgentName = "old", .Arguments = RawJSON("1")};
  // The target starts out filled to show that copying replaces it completely: neither the old
  // agent name nor the old arguments may remain where the source has none.
  OperationSpec{.Procedure = "p"}.DeepCopyInto(&into);
  EXPECT_EQ(into, (OperationSpec{.Procedure = "p"}));
  EXPECT_TRUE(into.Arguments.IsNil());

  OperationList absent;
  // Absent must stay absent in a copy, as JSON would otherwise change from null to `[]`. The same
  // goes for an empty box, whose copy is empty too.
  EXPECT_TRUE(absent.DeepCopy()->Items.IsNil());
  EXPECT_FALSE(Box<OperationSpec>().DeepCopy().has_value());

  // The runtime object contract copies too.
  auto obj = op.DeepCopyObject();
  // The pointer is borrowed from `obj`, which must outlive it. The cast shows that the object
  // behind the general interface is still an Operation.
  auto* typed = dynamic_cast<Operation*>(obj.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(*typed, op);
}

// libprotobuf, loading our registered descriptors, decodes our bytes to the same values.
TEST(OperationOracle, LibprotobufAgrees) {
  InitAll();
  // The oracle is created after InitAll because it works from the descriptors that Init registers.
  proto::testing::Oracle oracle;
  ASSERT_TRUE(oracle.ok());

  const pb::FileDescriptor* file = oracle.File("operation.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "corvane.v1alpha1");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  // This order is the one behind the index values in the registration test, 2 for OperationSpec
  // and 4 for StatusCondition, so messages cannot be reordered freely.
  const char* names[] = {"OperationList", "Operation", "OperationSpec", "OperationStatus",
                         "StatusCondition"};
  ASSERT_EQ(file->message_type_count(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(file->message_type(i)->name(), names[i]);
  const pb::Descriptor* spec = file->message_type(2);
  // The numbers and types here must agree with the hand-written bytes: field 6 as a bool is the
  // `30 01` of the golden cases.
  EXPECT_EQ(spec->FindFieldByNumber(6)->name(), "cancel");
  EXPECT_EQ(spec->FindFieldByNumber(6)->type(), pb::FieldDescriptor::TYPE_BOOL);
  EXPECT_EQ(spec->FindFieldByNumber(4)->type(), pb::FieldDescriptor::TYPE_BYTES);
  EXPECT_TRUE(file->message_type(3)->FindFieldByName("conditions")->is_repeated());
  EXPECT_TRUE(file->message_type(0)->FindFieldByName("items")->is_repeated());
  EXPECT_FALSE(file->message_type(1)->FindFieldByName("spec")->is_repeated());
  // This type comes from another proto file, so it resolves just when the metadata package's
  // descriptor has been registered as well.
  EXPECT_EQ(file->message_type(1)->FindFieldByName("metadata")->message_type()->full_name(),
            "k8s.io.apimachinery.pkg.apis.meta.v1.ObjectMeta");

  Operation op;
  op.TypeMeta.Kind = "Operation";
  op.ObjectMeta.Name = "op";
  op.Spec.emplace() = {.AgentName = "agent", .Arguments = RawJSON("{\"x\":1}"), .Cancel = true};
  op.Status.emplace().Phase = "Done";
  op.Status->Conditions.push_back(Box(StatusCondition{.Type = "a", .Message = "m"}));
  // The two conditions fill different fields, and the field count checked below confirms that they
  // arrive as two records instead of being merged.
  op.Status->Conditions.push_back(Box(StatusCondition{.Reason = "r"}));
  auto bytes = Wire(op);

  auto m = oracle.Parse(file->message_type(1)->full_name(), bytes);
  ASSERT_NE(m, nullptr);
  const pb::Reflection* r = m->GetReflection();
  const pb::Message& s = r->GetMessage(*m, file->message_type(1)->FindFieldByName("spec"));
  EXPECT_EQ(s.GetReflection()->GetString(s, spec->FindFieldByName("agentName")), "agent");
  // Reflection uses GetString for bytes fields too, which is why the raw arguments can be read
  // this way.
  EXPECT_EQ(s.GetReflection()->GetString(s, spec->FindFieldByName("arguments")), "{\"x\":1}");
  EXPECT_TRUE(s.GetReflection()->GetBool(s, spec->FindFieldByName("cancel")));
  const pb::Message& st = r->GetMessage(*m, file->message_type(1)->FindFieldByName("status"));
  EXPECT_EQ(st.GetReflection()->FieldSize(st, file->message_type(3)->FindFieldByName("conditions")),
            2);

  std::string again;
  ASSERT_TRUE(m->SerializeToString(&again));
  // Identical bytes after libprotobuf has parsed and written the message mean that nothing was
  // lost and that both put the fields in the same order. No map is filled here, so map order plays
  // no part.
  EXPECT_EQ(again, std::string(bytes.begin(), bytes.end()));
  // This second way into the encoder must give the same result as Marshal.
  auto det = op.XXX_Marshal({}, true);
  ASSERT_TRUE(det.has_value()) << det.error().What();
  EXPECT_EQ(*det, bytes);
}

TEST(OperationRegistration, RegistryAndScheme) {
  InitAll();
  std::vector<std::string> names;
  // The registry also holds the metadata package's entries, so the names are filtered by prefix.
  // The file descriptor must come after its messages.
  for (const auto& e : proto::GlobalRegistry().Events()) {
    if (e.name.rfind("corvane.v1alpha1.", 0) == 0 || e.name == "operation.proto") {
      names.push_back(e.name);
    }
  }
  const std::vector<std::string> want = {
      "corvane.v1alpha1.OperationList",   "corvane.v1alpha1.Operation",
      "corvane.v1alpha1.OperationSpec",   "corvane.v1alpha1.OperationStatus",
      "corvane.v1alpha1.StatusCondition", "operation.proto",
  };
  EXPECT_EQ(names, want);
  EXPECT_EQ(OperationList{}.Descriptor().index, std::vector<int>{0});
  EXPECT_EQ(StatusCondition{}.Descriptor().index, std::vector<int>{4});
  auto d = OperationSpec{}.Descriptor();
  EXPECT_EQ(d.index, std::vector<int>{2});
  // The bytes reached through a message, the registry and the file's own accessor have to be the
  // same, or readers could see different schemas.
  EXPECT_TRUE(std::ranges::equal(d.file, proto::GlobalRegistry().FindFile("operation.proto")));
  EXPECT_TRUE(std::ranges::equal(d.file, FileDescriptorOperation()));

  Init();  // a second call registers nothing more
  // The builder would hold two steps if the repeated Init had added the kinds again.
  EXPECT_EQ(SchemeBuilder().StepCount(), 1u);
  EXPECT_EQ(SchemeGroupVersion().String(), "orvel.corvane.io/v1alpha1");
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  // WatchEvent and ListOptions are not types of this package; AddToScheme brings them in under the
  // same group version.
  for (const char* kind : {"Operation", "OperationList", "WatchEvent", "ListOptions"}) {
    EXPECT_TRUE(scheme.Recognizes(SchemeGroupVersion().WithKind(kind))) << kind;
  }
  // Recognising a kind is not enough: the scheme must also create the right C++ type for it.
  auto obj = scheme.New(SchemeGroupVersion().WithKind("Operation"));
  ASSERT_TRUE(obj.has_value());
  EXPECT_NE(dynamic_cast<Operation*>(obj->get()), nullptr);
}

}  // namespace
}  // namespace trelvix::apis::orvel::v1alpha1
