/*
 * Checks the hand-written encoders against generated protobuf classes and fixed texts. Marshal and
 * Bytes adapt values and strings to the span-based calls, for IntOrString and the raw byte types
 * alike. In the IntOrString round trip, the generated class parses the output first, then the type
 * under test reads the same bytes back.
 */
#include "platform/kube/int_or_string.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/kube/raw_bytes.h"
#include "published.pb.h"

namespace trelvix::kube {
namespace {

// Gives the encoder exactly Size() bytes, so the output starts at index 0 and the whole buffer is
// the message.
template <typename T>
std::string Marshal(const T& v) {
  std::vector<std::uint8_t> buf(v.Size());
  auto n = v.MarshalToSizedBuffer(buf);
  EXPECT_TRUE(n.has_value());
  EXPECT_EQ(*n, buf.size());
  return std::string(buf.begin(), buf.end());
}

// Returns a view, so the string must outlive its use; a temporary argument lasts until the end of
// the full expression.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(IntOrStringTest, ProtobufWritesAllFields) {
  // Here -5 exercises the ten-byte varint, and the empty string differs from the default only in
  // its type field.
  for (const IntOrString& v : {IntOrString(), IntOrString::FromInt(-5), IntOrString::FromInt(8080),
                               IntOrString::FromString("http"), IntOrString::FromString("")}) {
    SCOPED_TRACE(v.String());
    std::string bytes = Marshal(v);
    kubetest::IntOrString oracle;
    ASSERT_TRUE(oracle.ParseFromString(bytes));
    // Presence is checked because zero and empty values must still be written.
    EXPECT_TRUE(oracle.has_type() && oracle.has_intval() && oracle.has_strval());
    EXPECT_EQ(oracle.type(), static_cast<std::int64_t>(v.GetType()));
    EXPECT_EQ(oracle.intval(), v.IntVal());
    EXPECT_EQ(oracle.strval(), v.StrVal());
    // Equal bytes also fix the field order and the varint lengths.
    EXPECT_EQ(oracle.SerializeAsString(), bytes);
    IntOrString back = IntOrString::FromString("junk");
    back = IntOrString();
    ASSERT_TRUE(back.Unmarshal(Bytes(bytes)).has_value());
    EXPECT_EQ(back, v);
  }
}

TEST(IntOrStringTest, JSON) {
  struct {
    const char* json;
    bool ok;
    IntOrString want;
  } rows[] = {
      {"80", true, IntOrString::FromInt(80)},
      {"\"80\"", true, IntOrString::FromString("80")},
      {"\"25%\"", true, IntOrString::FromString("25%")},
      {"-1", true, IntOrString::FromInt(-1)},
      {"2147483648", false, {}},
      {"1.5", false, {}},
      {"true", false, {}},
      {"\"unterminated", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    IntOrString v;
    auto st = v.ReadJSON(r.json);
    ASSERT_EQ(st.has_value(), r.ok);
    // Accepted rows must also print back to the same text, which keeps 80 and the quoted "80"
    // apart.
    if (!r.ok) continue;
    EXPECT_EQ(v, r.want);
    std::string out;
    v.AppendJSON(out);
    EXPECT_EQ(out, r.json);
  }
  std::string zero;
  IntOrString().AppendJSON(zero);
  EXPECT_EQ(zero, "0");
  EXPECT_EQ(IntOrString::Parse("12"), IntOrString::FromInt(12));
  EXPECT_EQ(IntOrString::Parse("12x"), IntOrString::FromString("12x"));
  EXPECT_EQ(IntOrString::FromString("7").IntValue(), 7);
}

TEST(RawBytesTest, AbsentEmptyAndPresent) {
  RawExtension absent;
  RawExtension empty{std::string()};
  RawExtension obj{std::string(R"({"kind":"Pod"})")};
  EXPECT_EQ(Marshal(absent), "");
  // Tag 0x0a is field 1, length-delimited, followed by length 0; the explicit 2 keeps the zero
  // byte in the string.
  EXPECT_EQ(Marshal(empty), std::string("\x0a\x00", 2));
  kubetest::RawExtension oracle;
  ASSERT_TRUE(oracle.ParseFromString(Marshal(obj)));
  EXPECT_EQ(oracle.raw(), R"({"kind":"Pod"})");

  RawExtension back;
  ASSERT_TRUE(back.Unmarshal(Bytes(std::string("\x0a\x00", 2))).has_value());
  EXPECT_EQ(back, empty);
  // Empty must not collapse into absent, which wrote no bytes at all.
  EXPECT_NE(back, absent);

  std::string out;
  absent.AppendJSON(out);
  out += ' ';
  obj.AppendJSON(out);
  EXPECT_EQ(out, R"(null {"kind":"Pod"})");

  FieldsV1 f;
  ASSERT_TRUE(f.ReadJSON("null").has_value());
  EXPECT_TRUE(f.IsZero());
  ASSERT_TRUE(f.ReadJSON(R"( {"f:metadata":{}} )").has_value());
  EXPECT_EQ(*f.Raw(), R"({"f:metadata":{}})");
  EXPECT_FALSE(f.ReadJSON("{").has_value());
  EXPECT_EQ(*f.Raw(), R"({"f:metadata":{}})");  // a failed read keeps what was there
  // The tag 0x08 is field 1 with wire type 0, a varint where bytes are expected.
  std::string wrong = "\x08\x01";
  EXPECT_EQ(f.Unmarshal(Bytes(wrong)).error().What(), "proto: wrong wireType = 0 for field Raw");
}

}  // namespace
}  // namespace trelvix::kube
