/*
 * Tests Quantity against a table of inputs with their expected text, canonical form and format,
 * then against error cases, arithmetic, integer views, JSON and protobuf. The table drives two
 * tests: one checks each row and parses the canonical text back to an equal value, the other puts
 * a minus sign before the input. The protobuf tests have a libprotobuf message read the encoded
 * bytes and write them again, so the encoding is checked against an independent implementation.
 */
#include "platform/kube/quantity.h"

#include <gtest/gtest.h>

#include <vector>

#include "published.pb.h"

namespace trelvix::kube {
namespace {

using F = QuantityFormat;

// One expected parse. string is what String() gives, which may be the input as typed; canonical
// differs from it only where the typed text is kept, as for "100.035k", whose canonical form is
// "100035". A row such as ".000000000001Ki" tests rounding: 1024 at exponent -12 loses three
// digits, and the nonzero 024 raises 1 to 2, giving "2n".
struct Row {
  const char* input;
  const char* string;
  const char* canonical;  // nullptr: same as string
  F format;
};

// Published parser results: input, String(), recomputed canonical text, Format.
const Row kRows[] = {
    {"0", "0", nullptr, F::kDecimalSI},
    {"0m", "0", nullptr, F::kDecimalSI},
    {"0Ki", "0", nullptr, F::kBinarySI},
    {"-0", "0", nullptr, F::kDecimalSI},
    {"1", "1", nullptr, F::kDecimalSI},
    {"1000", "1k", nullptr, F::kDecimalSI},
    {"1000k", "1M", nullptr, F::kDecimalSI},
    {"1000M", "1G", nullptr, F::kDecimalSI},
    {"0.001T", "1G", nullptr, F::kDecimalSI},
    {"8.1k", "8100", nullptr, F::kDecimalSI},
    {"1.5", "1500m", nullptr, F::kDecimalSI},
    {"0.5", "500m", nullptr, F::kDecimalSI},
    {"1000u", "1m", nullptr, F::kDecimalSI},
    {"1.08", "1080m", nullptr, F::kDecimalSI},
    {"1080000000n", "1080m", nullptr, F::kDecimalSI},
    {"9.01", "9010m", nullptr, F::kDecimalSI},
    {"40.1T", "40100G", nullptr, F::kDecimalSI},
    {"2.5P", "2500T", nullptr, F::kDecimalSI},
    {"1.01E", "1010P", nullptr, F::kDecimalSI},
    {"1024", "1024", nullptr, F::kDecimalSI},
    {"1Ki", "1Ki", nullptr, F::kBinarySI},
    {"1024Mi", "1Gi", nullptr, F::kBinarySI},
    {"307200Ki", "300Mi", nullptr, F::kBinarySI},
    {"1025024Mi", "1001Gi", nullptr, F::kBinarySI},
    {"2000Mi", "2000Mi", nullptr, F::kBinarySI},
    {"1.5Gi", "1536Mi", nullptr, F::kBinarySI},
    {"0.5Mi", "512Ki", nullptr, F::kBinarySI},
    {"0.5Ki", "512", nullptr, F::kBinarySI},
    {"1.1Ki", "1126400m", nullptr, F::kBinarySI},
    {"100.035Ki", "102435840m", nullptr, F::kBinarySI},
    {".001Ki", "1024m", nullptr, F::kBinarySI},
    {".000001Ki", "1024u", nullptr, F::kDecimalSI},
    {".000000000001Ki", "2n", nullptr, F::kDecimalSI},
    {"9Ei", "9223372036854775807", nullptr, F::kBinarySI},
    {"8Ei", "9223372036854775807", nullptr, F::kBinarySI},
    {"1e3", "1e3", nullptr, F::kDecimalExponent},
    {"10e2", "1e3", nullptr, F::kDecimalExponent},
    {"1e14", "100e12", nullptr, F::kDecimalExponent},
    {"1e13", "10e12", nullptr, F::kDecimalExponent},
    {"1.2e3", "1200", nullptr, F::kDecimalExponent},
    {"1.3E+6", "1300e3", nullptr, F::kDecimalExponent},
    {"0.5e0", "500e-3", nullptr, F::kDecimalExponent},
    {"1000e-12", "1e-9", nullptr, F::kDecimalExponent},
    {".001e12", "1e9", nullptr, F::kDecimalExponent},
    {"1e-10", "1e-9", nullptr, F::kDecimalExponent},
    {"3.001n", "4n", nullptr, F::kDecimalSI},
    {"0.9n", "1n", nullptr, F::kDecimalSI},
    {"0.0000000001", "1n", nullptr, F::kDecimalSI},
    {"0.00000012345", "124n", nullptr, F::kDecimalSI},
    {"1.1E-9", "2e-9", nullptr, F::kDecimalExponent},
    {"0.1m", "100u", nullptr, F::kDecimalSI},
    {"-1.5", "-1500m", nullptr, F::kDecimalSI},
    {"-1Ki", "-1Ki", nullptr, F::kBinarySI},
    {"-1024Mi", "-1Gi", nullptr, F::kBinarySI},
    {"-.001Ki", "-1024m", nullptr, F::kBinarySI},
    {"-.000000000001Ki", "-2n", nullptr, F::kDecimalSI},
    {"-9Ei", "-9223372036854775807", nullptr, F::kBinarySI},
    {"9223372036854775808", "9223372036854775808", nullptr, F::kDecimalSI},
    {"12345678901234567890", "12345678901234567890", nullptr, F::kDecimalSI},
    {"+1", "+1", "1", F::kDecimalSI},
    {"01", "01", "1", F::kDecimalSI},
    {"1.", "1.", "1", F::kDecimalSI},
    {"1.G", "1.G", "1G", F::kDecimalSI},
    {"1E6", "1E6", "1e6", F::kDecimalExponent},
    {"1E+3", "1E+3", "1e3", F::kDecimalExponent},
    {"100.035k", "100.035k", "100035", F::kDecimalSI},
    {"7.123456M", "7.123456M", "7123456", F::kDecimalSI},
    {".", "0", nullptr, F::kDecimalSI},
    {"-", "0", nullptr, F::kDecimalSI},
    {"e3", "0", nullptr, F::kDecimalExponent},
};

TEST(QuantityTest, PublishedTable) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.input);
    auto q = Quantity::Parse(r.input);
    ASSERT_TRUE(q.has_value()) << q.error().What();
    EXPECT_EQ(q->String(), r.string);
    EXPECT_EQ(q->CanonicalString(), r.canonical ? r.canonical : r.string);
    EXPECT_EQ(QuantityFormatName(q->Format()), QuantityFormatName(r.format));
    // The canonical text reads back to the same value.
    auto again = Quantity::Parse(q->CanonicalString());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *q);
  }
}

TEST(QuantityTest, NegatedInputsGiveNegatedText) {
  for (const Row& r : kRows) {
    std::string in = r.input;
    // Signed inputs would get two signs, and a zero loses its sign, so a minus before the expected
    // text would be wrong for both.
    if (in[0] == '-' || in[0] == '+' || std::string(r.string) == "0") continue;
    SCOPED_TRACE(in);
    auto q = Quantity::Parse("-" + in);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->String(), "-" + std::string(r.string));
  }
}

// The first six inputs break the grammar: Parse refuses the empty one itself and Split the rest.
// The other five get through Split with a suffix that Interpret does not know. "1e99999999999" is
// among them because its exponent, though a valid int64, is outside the 32-bit range.
TEST(QuantityTest, Errors) {
  struct {
    const char* input;
    const Error& want;
  } cases[] = {
      {"", ErrQuantityFormatWrong()},
      {" 1", ErrQuantityFormatWrong()},
      {"1 ", ErrQuantityFormatWrong()},
      {"aoeu", ErrQuantityFormatWrong()},
      {"1.1.M", ErrQuantityFormatWrong()},
      {"1+1.0M", ErrQuantityFormatWrong()},
      {"0.1mi", ErrQuantitySuffix()},
      {"1i", ErrQuantitySuffix()},
      {"1e", ErrQuantitySuffix()},
      {"1Ki1", ErrQuantitySuffix()},
      {"1e99999999999", ErrQuantitySuffix()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto q = Quantity::Parse(c.input);
    ASSERT_FALSE(q.has_value());
    EXPECT_TRUE(q.error().Is(c.want));
  }
  EXPECT_EQ(ErrQuantityFormatWrong().What(),
            "quantities must match the regular expression "
            "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  EXPECT_EQ(ErrQuantitySuffix().What(), "unable to parse quantity's suffix");
}

// EXPECT_DEATH runs the call in a child process and matches its stderr, so the abort does not end
// the test run.
TEST(QuantityDeathTest, MustParseAbortsWithText) {
  EXPECT_DEATH(Quantity::MustParse("1i"), "cannot parse '1i': unable to parse quantity's suffix");
  EXPECT_EQ(Quantity::MustParse("2Gi").String(), "2Gi");
}

TEST(QuantityTest, LargeValuesStayExactAndReadBack) {
  // Past the largest SI suffix the digits grow rather than losing the exponent.
  auto q = Quantity::Parse("1000E");
  ASSERT_TRUE(q.has_value());
  // The digit 1 has exponent 21 once zeros are stripped; the suffix stops at E (18), so three
  // zeros are written back.
  EXPECT_EQ(q->String(), "1000E");
  // Thirty digits are more than the 18 that KeepsText allows, so this checks the canonical path
  // and not the kept text.
  auto big = Quantity::Parse("123456789012345678901234567890");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->String(), "123456789012345678901234567890");
  // Here the typed text itself is kept: one digit, and a scale of 30 that divides by 3.
  EXPECT_EQ(Quantity::Parse("1e30")->String(), "1e30");
}

TEST(QuantityTest, ComparisonIgnoresFormatAndText) {
  // The first three pairs have equal values but differ in kept text, and two of them in format
  // too.
  EXPECT_EQ(Quantity::MustParse("1Ki"), Quantity::MustParse("1024"));
  EXPECT_EQ(Quantity::MustParse("+1"), Quantity::MustParse("1"));
  EXPECT_EQ(Quantity::MustParse("1e3"), Quantity::MustParse("1k"));
  EXPECT_LT(Quantity::MustParse("999m"), Quantity::MustParse("1"));
  EXPECT_LT(Quantity::MustParse("-2"), Quantity::MustParse("-1"));
  EXPECT_LT(Quantity::MustParse("-1"), Quantity());
  EXPECT_GT(Quantity::MustParse("1n"), Quantity());
  EXPECT_TRUE(Quantity::MustParse("0Ki").IsZero());
}

TEST(QuantityTest, ArithmeticRecanonicalizes) {
  Quantity q = Quantity::MustParse("100.035k");
  // Adding zero leaves the value alone but still drops the kept text, so the canonical form shows.
  q.Add(Quantity::MustParse("0"));
  EXPECT_EQ(q.String(), "100035");
  Quantity a = Quantity::MustParse("1Gi");
  a.Sub(Quantity::MustParse("512Mi"));
  EXPECT_EQ(a.String(), "512Mi");
  // 512Mi minus 1Gi crosses zero: the magnitudes are subtracted the other way round and the sign
  // flips.
  a.Sub(Quantity::MustParse("1Gi"));
  EXPECT_EQ(a.String(), "-512Mi");
  Quantity z;
  z.Add(Quantity::MustParse("1.5Gi"));
  EXPECT_EQ(z.Format(), QuantityFormat::kBinarySI);
  EXPECT_EQ(z.String(), "1536Mi");
  Quantity n = Quantity::MustParse("+1");
  n.Neg();
  EXPECT_EQ(n.String(), "-1");
}

TEST(QuantityTest, IntegerViews) {
  std::int64_t v = 0;
  EXPECT_TRUE(Quantity::MustParse("2k").AsInt64(v));
  EXPECT_EQ(v, 2000);
  EXPECT_FALSE(Quantity::MustParse("1500m").AsInt64(v));
  EXPECT_FALSE(Quantity::MustParse("9223372036854775808").AsInt64(v));
  EXPECT_TRUE(Quantity::MustParse("-9Ei").AsInt64(v));
  EXPECT_EQ(v, -9223372036854775807);
  EXPECT_EQ(Quantity::MustParse("1500m").Value(), 2);
  EXPECT_EQ(Quantity::MustParse("-1500m").Value(), -2);
  EXPECT_EQ(Quantity::MustParse("1.5").MilliValue(), 1500);
  // One nano unit is 0.000001 of a thousandth, and rounding up makes it 1, so a tiny amount is not
  // reported as zero.
  EXPECT_EQ(Quantity::MustParse("1n").MilliValue(), 1);
  EXPECT_EQ(Quantity::MustParse("1e30").Value(), INT64_MAX);
  EXPECT_EQ(Quantity::FromScaled(5, -3, F::kDecimalSI).String(), "5m");
  EXPECT_EQ(Quantity::FromInt64(INT64_MIN, F::kDecimalSI).String(), "-9223372036854775808");
}

TEST(QuantityTest, JSONRead) {
  struct {
    const char* json;
    const char* want;  // nullptr: error
  } cases[] = {
      {"\"1Gi\"", "1Gi"}, {"1", "1"},        {"1.5", "1500m"},    {"-1", "-1"},
      {"1e3", "1e3"},     {"\" 1\"", "1"},   {"null", "0"},       {"\"null\"", nullptr},
      {"true", nullptr},  {"\"\"", nullptr}, {"\"1i\"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Starting from 5 shows that a successful read replaces the old value, null included.
    Quantity q = Quantity::MustParse("5");
    auto st = q.ReadJSON(c.json);
    if (c.want == nullptr) {
      EXPECT_FALSE(st.has_value());
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().What();
      EXPECT_EQ(q.String(), c.want);
    }
  }
}

TEST(QuantityTest, JSONWrite) {
  std::string out;
  Quantity().AppendJSON(out);
  out += ',';
  Quantity::MustParse("1000").AppendJSON(out);
  out += ',';
  // "+1" is written as typed since its text was kept, while "1000" ends in 000 and becomes "1k".
  Quantity::MustParse("+1").AppendJSON(out);
  EXPECT_EQ(out, "\"0\",\"1k\",\"+1\"");
}

std::vector<std::uint8_t> Marshal(const Quantity& q) {
  // Three spare bytes hold the marker 0xee ahead of the encoding; the first is checked afterwards,
  // and only the tail is returned.
  std::vector<std::uint8_t> buf(q.Size() + 3, 0xee);
  // Writes at the end of the given area, leaving what lies before it alone.
  auto n = q.MarshalToSizedBuffer(buf);
  EXPECT_TRUE(n.has_value());
  EXPECT_EQ(*n, q.Size());
  EXPECT_EQ(buf[0], 0xee);
  return {buf.end() - static_cast<long>(*n), buf.end()};
}

TEST(QuantityTest, ProtobufBytesMatchLibprotobuf) {
  // Zero is written out as the text "0" (0x30), so even a default quantity has a three-byte body.
  EXPECT_EQ(Marshal(Quantity()), (std::vector<std::uint8_t>{0x0a, 0x01, 0x30}));
  EXPECT_EQ(Marshal(Quantity::MustParse("1Gi")),
            (std::vector<std::uint8_t>{0x0a, 0x03, 0x31, 0x47, 0x69}));
  for (const char* in : {"0", "1500m", "2000Mi", "+1", "1e3", "-9Ei"}) {
    SCOPED_TRACE(in);
    Quantity q = Quantity::MustParse(in);
    auto bytes = Marshal(q);
    kubetest::Quantity oracle;
    ASSERT_TRUE(oracle.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(oracle.string(), q.String());
    std::string theirs = oracle.SerializeAsString();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), theirs);
    // Starts at 7 so that a decode that changes nothing would be noticed.
    Quantity back = Quantity::MustParse("7");
    ASSERT_TRUE(back.Unmarshal(bytes).has_value());
    EXPECT_EQ(back.String(), q.String());
  }
}

TEST(QuantityTest, ProtobufDecodeFailures) {
  auto decode = [](std::vector<std::uint8_t> b) {
    Quantity q;
    auto st = q.Unmarshal(b);
    // Success gives "", so an empty expected text below means the decode must work.
    return st ? std::string() : st.error().What();
  };
  EXPECT_EQ(decode({0x0a, 0x02, '1', 'i'}), "unable to parse quantity's suffix");
  // The length says 5 but one byte follows.
  EXPECT_EQ(decode({0x0a, 0x05, '1'}), "unexpected EOF");
  // The tag byte is field * 8 + wire type: 0x08 is field 1 as a varint, 0x0c is field 1 with type
  // 4, and 0x02 is field 0, which is not a legal number.
  EXPECT_EQ(decode({0x08, 0x01}), "proto: wrong wireType = 0 for field String_");
  EXPECT_EQ(decode({0x0c}), "proto: Quantity: wiretype end group for non-group");
  EXPECT_EQ(decode({0x02, 0x00}), "proto: Quantity: illegal tag 0 (wire type 2)");
  // Unknown fields are skipped.
  EXPECT_EQ(decode({0x10, 0x05, 0x0a, 0x01, '3'}), "");
  // "1Gi" needs five bytes, so a buffer of two must give an error.
  std::vector<std::uint8_t> small(2);
  EXPECT_FALSE(Quantity::MustParse("1Gi").MarshalToSizedBuffer(small).has_value());
}

}  // namespace
}  // namespace trelvix::kube
