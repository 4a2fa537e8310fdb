/*
 * Pins down duration parsing and printing with fixed tables and a round trip. One table pairs
 * accepted texts with their nanosecond count and canonical print, another pairs rejected texts
 * with the full error message, and the last test sends raw counts through FormatDuration and back
 * through ParseDuration. All three tests go to the ends of the int64_t nanosecond range, where one
 * nanosecond more has to be an error and not a wrapped value.
 */
#include "platform/base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace trelvix {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DurationTest, ParsesAndPrints) {
  struct Case {
    std::string text;
    // A fraction is cut, not rounded: 0.333333333333333333333333h is a hair under 1200 s and
    // becomes 1199999999999ns.
    Duration want;
    // The canonical form need not equal the input: 90s prints as 1m30s, and 1us prints with the
    // micro sign.
    std::string printed;
  } cases[] = {
      {"0", 0ns, "0s"},
      {"-0", 0ns, "0s"},
      {"+0", 0ns, "0s"},
      {"0s", 0ns, "0s"},
      {"5m", 5min, "5m0s"},
      {"5m0s", 5min, "5m0s"},
      {"90s", 90s, "1m30s"},
      {"1h30m", 90min, "1h30m0s"},
      {"1.5h", 90min, "1h30m0s"},
      {"2h", 2h, "2h0m0s"},
      {".5s", 500ms, "500ms"},
      {"+.5m", 30s, "30s"},
      {"300ms", 300ms, "300ms"},
      {"1.5s", 1500ms, "1.5s"},
      {"1500ns", 1500ns, "1.5\xC2\xB5s"},
      {"1us", 1us, "1\xC2\xB5s"},
      {"1\xC2\xB5s", 1us, "1\xC2\xB5s"},  // micro sign
      {"1\xCE\xBCs", 1us, "1\xC2\xB5s"},  // Greek mu
      {"7ns", 7ns, "7ns"},
      {"-1m", -1min, "-1m0s"},
      {"-2m3s", -123s, "-2m3s"},
      {"1h1m1.001s", 3661001ms, "1h1m1.001s"},
      {"1h1h", 2h, "2h0m0s"},
      // Fractions are exact to the nanosecond, however many digits they have.
      {"0.000000001s", 1ns, "1ns"},
      {"1.0000000000000000000001h", 1h, "1h0m0s"},
      {"0.333333333333333333333333h", 1199999999999ns, "19m59.999999999s"},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {"-2562047h47m16.854775808s", nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {"9223372036854775807ns", nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // The assertion ends the test before *d could read a missing value; error() is evaluated only
    // when the check fails.
    ASSERT_TRUE(d) << c.text << ": " << d.error().What();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
    EXPECT_EQ(FormatDuration(*d), c.printed) << c.text;
  }
}

TEST(DurationTest, RejectsWithClearErrors) {
  struct Case {
    std::string text;
    // Out of range can also come from a sum: 2562047h fits, but given twice it does not, and
    // 2562047.9h adds 54 minutes where less than 48 are left.
    std::string error;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"abc", R"(time: invalid duration "abc")"},
      {".s", R"(time: invalid duration ".s")"},
      {"s", R"(time: invalid duration "s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {"5m 3s", R"(time: unknown unit "m " in duration "5m 3s")"},
      {"5", R"(time: missing unit in duration "5")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1.h.", R"(time: invalid duration "1.h.")"},
      {"5x", R"(time: unknown unit "x" in duration "5x")"},
      // What cannot be printed plainly is escaped, so an error line stays one line.
      {"5\n\"q\"", R"(time: unknown unit "\x0a\"q\"" in duration "5\x0a\"q\"")"},
      {"3\xC2\xB5x", R"(time: unknown unit "\xc2\xb5x" in duration "3\xc2\xb5x")"},
      // One past either end, and values that overflow on the way.
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s": out of range)"},
      {"-2562047h47m16.854775809s", R"(time: invalid duration "-2562047h47m16.854775809s": out of range)"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns": out of range)"},
      {"2562048h", R"(time: invalid duration "2562048h": out of range)"},
      {"9999999999h", R"(time: invalid duration "9999999999h": out of range)"},
      {"99999999999999999999ns", R"(time: invalid duration "99999999999999999999ns": out of range)"},
      {"2562047h2562047h", R"(time: invalid duration "2562047h2562047h": out of range)"},
      {"2562047.9h", R"(time: invalid duration "2562047.9h": out of range)"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d) << c.text;
    // The whole message is compared, so any change of wording or escaping in the parser needs a
    // change here.
    EXPECT_EQ(d.error().What(), c.error);
  }
}

TEST(DurationTest, PrintedFormReadsBack) {
  // INT64_MIN has no positive counterpart in int64_t, so code that negates the signed value first
  // would overflow on it. 176400000000007 is 49h0m0.000000007s, with zero minutes between nonzero
  // parts.
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1000}, int64_t{123456789},
                    int64_t{176400000000007}, int64_t{-180000000000}, INT64_MAX, INT64_MIN,
                    INT64_MIN + 1}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(back) << n << ": " << back.error().What();
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace trelvix
