/*
 * Checks the text, JSON and protobuf forms of Time and MicroTime against fixed instants, with
 * libprotobuf as an independent reader of the encoded bytes. Time loses its fraction in JSON and
 * protobuf, while MicroTime keeps whole microseconds. Values are also read back, so both
 * directions are covered.
 */
#include "platform/kube/time.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/kube/micro_time.h"
#include "published.pb.h"

namespace trelvix::kube {
namespace {

// Allocates exactly Size() bytes and expects all of them to be used, so each call also checks that
// Size and the encoder agree. EXPECT is used because the fatal ASSERT macros need a function
// returning void.
template <typename T>
std::vector<std::uint8_t> Marshal(const T& v) {
  std::vector<std::uint8_t> buf(v.Size());
  auto n = v.MarshalToSizedBuffer(buf);
  EXPECT_TRUE(n.has_value());
  EXPECT_EQ(*n, buf.size());
  return buf;
}

TEST(TimeTest, TextForms) {
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
  Time t = *Time::ParseRFC3339("2021-03-04T05:06:07Z");
  EXPECT_EQ(t.String(), "2021-03-04 05:06:07 +0000 UTC");
  // String keeps the fraction and drops its trailing zeros, so 500000000 ns prints as ".5".
  EXPECT_EQ(Time::Unix(1, 500000000).String(), "1970-01-01 00:00:01.5 +0000 UTC");
  EXPECT_EQ(Time::Unix(-1).RFC3339(), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Time().QueryValue(), "");
  EXPECT_EQ(t.QueryValue(), "2021-03-04T05:06:07Z");
}

TEST(TimeTest, JSONRead) {
  // Offsets are folded into UTC: 07:05:05+02:00 and 23:35:05-05:30 on the day before are both
  // 05:05:05Z. The error rows cover a lower-case z, a space for the T, missing seconds, 29
  // February in a common year, hour 24, an empty string, a number and a missing offset.
  struct {
    const char* json;
    const char* want;  // RFC 3339 in UTC; "" for zero; nullptr for an error
  } rows[] = {
      {"\"1998-05-05T05:05:05Z\"", "1998-05-05T05:05:05Z"},
      {"\"1998-05-05T07:05:05+02:00\"", "1998-05-05T05:05:05Z"},
      {"\"1998-05-04T23:35:05-05:30\"", "1998-05-05T05:05:05Z"},
      {"\"1998-05-05T05:05:05.999Z\"", "1998-05-05T05:05:05Z"},
      {"\"2000-02-29T00:00:00Z\"", "2000-02-29T00:00:00Z"},
      {"null", ""},
      {"\"1998-05-05T05:05:05z\"", nullptr},
      {"\"1998-05-05 05:05:05Z\"", nullptr},
      {"\"1998-05-05T05:05Z\"", nullptr},
      {"\"1999-02-29T00:00:00Z\"", nullptr},
      {"\"1998-05-05T24:00:00Z\"", nullptr},
      {"\"\"", nullptr},
      {"12", nullptr},
      {"\"1998-05-05T05:05:05\"", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    // Starts from a non-zero time, so the null row proves that ReadJSON resets the value.
    Time t = Time::Unix(42);
    auto st = t.ReadJSON(r.json);
    if (r.want == nullptr) {
      EXPECT_FALSE(st.has_value());
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().What();
    if (*r.want == '\0') {
      EXPECT_TRUE(t.IsZero());
    } else {
      // For the ".999" row this shows the fraction being cut, not rounded up to the next second.
      EXPECT_EQ(t.RFC3339(), r.want);
    }
  }
}

TEST(TimeTest, JSONWriteDropsFraction) {
  std::string out;
  Time::Unix(894344705, 123456789).AppendJSON(out);
  // AppendJSON adds to the string without a separator, so the caller supplies the comma.
  out += ',';
  Time().AppendJSON(out);
  EXPECT_EQ(out, "\"1998-05-05T05:05:05Z\",null");
}

TEST(TimeTest, ProtobufAgainstLibprotobuf) {
  EXPECT_TRUE(Marshal(Time()).empty());
  // Second 0 is the Unix epoch, not the zero time, so it must still be written. The last value is
  // one second after the zero time, the closest whole second that is not empty on the wire.
  for (std::int64_t secs :
       {std::int64_t{894344705}, std::int64_t{0}, std::int64_t{-1}, std::int64_t{-62135596799}}) {
    SCOPED_TRACE(secs);
    Time t = Time::Unix(secs, 999);
    auto bytes = Marshal(t);
    kubetest::Time oracle;
    ASSERT_TRUE(oracle.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(oracle.seconds(), secs);
    // The zero nanos must be present in the bytes, not merely read as a default.
    ASSERT_TRUE(oracle.has_nanos());
    EXPECT_EQ(oracle.nanos(), 0);
    // Serializing the parsed message again must give the same bytes, which also fixes the field
    // order.
    EXPECT_EQ(oracle.SerializeAsString(), std::string(bytes.begin(), bytes.end()));
    Time back;
    ASSERT_TRUE(back.Unmarshal(bytes).has_value());
    EXPECT_EQ(back, t.Truncated());
  }
  // Decoding reads seconds only; an empty body is the zero time.
  kubetest::Time in;
  in.set_seconds(10);
  in.set_nanos(77);
  std::string s = in.SerializeAsString();
  Time t;
  ASSERT_TRUE(t.Unmarshal({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}).has_value());
  EXPECT_EQ(t, Time::Unix(10));
  // t still holds second 10 here, so an empty body must overwrite it.
  ASSERT_TRUE(t.Unmarshal({}).has_value());
  EXPECT_TRUE(t.IsZero());
  // 0x0a is field 1 with wire type 2 (1 << 3 | 2), followed by length 0, whereas seconds is a
  // varint.
  std::vector<std::uint8_t> wrong = {0x0a, 0x00};
  EXPECT_EQ(t.Unmarshal(wrong).error().What(), "proto: wrong wireType = 2 for field Seconds");
}

TEST(MicroTimeTest, Forms) {
  MicroTime m = MicroTime::Unix(894344705, 123456789);
  // The last three digits, 789 ns, are cut off.
  EXPECT_EQ(m.RFC3339Micro(), "1998-05-05T05:05:05.123456Z");
  std::string out;
  m.AppendJSON(out);
  MicroTime().AppendJSON(out);
  EXPECT_EQ(out, "\"1998-05-05T05:05:05.123456Z\"null");

  MicroTime r;
  ASSERT_TRUE(r.ReadJSON("\"1998-05-05T07:05:05.123456+02:00\"").has_value());
  EXPECT_EQ(r, MicroTime::Unix(894344705, 123456000));
  // A fraction of three digits or none is refused here, though Time reads both.
  EXPECT_FALSE(r.ReadJSON("\"1998-05-05T05:05:05.123Z\"").has_value());
  EXPECT_FALSE(r.ReadJSON("\"1998-05-05T05:05:05Z\"").has_value());

  auto bytes = Marshal(m);
  kubetest::Time oracle;
  ASSERT_TRUE(oracle.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(oracle.seconds(), 894344705);
  // Unlike Time, the nanos field carries the fraction, cut to whole microseconds: 123456789
  // becomes 123456000.
  EXPECT_EQ(oracle.nanos(), 123456000);
  MicroTime back;
  ASSERT_TRUE(back.Unmarshal(bytes).has_value());
  EXPECT_EQ(back, MicroTime::Unix(894344705, 123456000));
  EXPECT_TRUE(Marshal(MicroTime()).empty());
}

// Time and MicroTime share their encodings; each error still names its own type.
TEST(MicroTimeTest, ErrorsNameTheirType) {
  struct Case {
    std::string json, time_error, micro_error;
  } cases[] = {
      {"{", "Time: invalid JSON value {", "MicroTime: invalid JSON value {"},
      {"12", "Time: JSON value is not a string: 12", "MicroTime: JSON value is not a string: 12"},
  };
  for (const auto& c : cases) {
    Time t;
    MicroTime m;
    EXPECT_EQ(t.ReadJSON(c.json).error().What(), c.time_error);
    EXPECT_EQ(m.ReadJSON(c.json).error().What(), c.micro_error);
  }
  // Three bytes are too few for either type. The seconds take a tag and a 5-byte varint, 6 in all;
  // Time's zero nanos add 2 for a total of 8, and 1000 nanos need a 2-byte varint, so MicroTime
  // needs 9.
  std::uint8_t small[3];
  EXPECT_EQ(Time::Unix(894344705).MarshalToSizedBuffer(small).error().What(),
            "proto: Time: buffer of 3 bytes, need 8");
  EXPECT_EQ(MicroTime::Unix(894344705, 1000).MarshalToSizedBuffer(small).error().What(),
            "proto: MicroTime: buffer of 3 bytes, need 9");
}

}  // namespace
}  // namespace trelvix::kube
