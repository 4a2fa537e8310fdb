/*
 * Table tests for ParseDuration and FormatDuration: accepted texts, exact error messages,
 * canonical output and a round trip through both functions. Each table row is independent, and the
 * row's text is attached to parse failures so that the failing case can be identified.
 */
#include "platform/command/duration.h"

#include <gtest/gtest.h>

namespace trelvix::command {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Covers several segments, a missing integer part, both signs, the bare zero and the largest
// representable value, 2562047h47m16.854775807s, where one more nanosecond would be refused.
TEST(ParseDuration, AcceptedForms) {
  struct Case {
    std::string text;
    Duration want;
  } cases[] = {
      {"5m", minutes(5)},
      {"90s", seconds(90)},
      {"1h30m", hours(1) + minutes(30)},
      {"5m0s", minutes(5)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"300ms", milliseconds(300)},
      {"1us", nanoseconds(1000)},
      {"1\xC2\xB5s", nanoseconds(1000)},
      {"7ns", nanoseconds(7)},
      {"0", nanoseconds(0)},
      {"-1m", minutes(-1)},
      {"+2s", seconds(2)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().What();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

// The messages are compared in full, so changing their wording breaks these rows. "1h5" fails on
// its second segment although the first is valid, and 2562048h fits as a number but not once
// scaled to nanoseconds.
TEST(ParseDuration, RejectedForms) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().What(), c.error);
  }
}

// The INT64_MIN row exercises the unsigned negation, as its magnitude does not fit in a signed
// 64-bit value.
TEST(FormatDuration, CanonicalText) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {minutes(5), "5m0s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {seconds(90), "1m30s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(300), "300ms"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(5), "5ns"},
      {hours(2), "2h0m0s"},
      {-seconds(3), "-3s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// The values cover a single nanosecond, a millisecond fraction, hours with a tiny remainder
// (49h0m0.000000007s) and a negative duration.
TEST(FormatDuration, ReadsBack) {
  for (Duration d : {Duration(1), Duration(123456789), Duration(hours(49) + nanoseconds(7)),
                     Duration(-minutes(3))}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace trelvix::command
