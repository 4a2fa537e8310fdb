/*
 * Table-driven tests that pin down the lenient conversions, including what unreadable input gives.
 * Most tests loop over pairs of a json input and the expected result, and print the input as JSON
 * when a check fails, so the failing row can be found.
 */
#include "platform/config/convert.h"

#include <gtest/gtest.h>

#include "platform/base/nlohmann_json.h"

namespace trelvix::config {
namespace {

using nlohmann::json;
using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Runs both functions on the same rows, since "0" and "bogus" are both zero for ToDuration and
// differ only in ReadDuration. 2.9 shows that fractions of a nanosecond are cut off, and "5 m"
// that a space before the unit is not accepted.
TEST(ConvertTest, Duration) {
  struct Case {
    json in;
    std::optional<nanoseconds> want;  // nullopt: unreadable, which ToDuration reads as 0
  } cases[] = {
      {"5m", 5min},   {"1h30m", 90min}, {"90s", 90s}, {"1000", 1000ns},  // no unit: ns
      {1000, 1000ns}, {2.9, 2ns},       {"0", 0ns},   {0, 0ns},         {"bogus", {}},
      {"", {}},       {"5 m", {}},      {true, {}},   {nullptr, {}},    {json::array({1}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadDuration(c.in), c.want) << c.in.dump();
    EXPECT_EQ(ToDuration(c.in), c.want.value_or(0ns)) << c.in.dump();
  }
}

// The rows "yes", "tRuE" and " true" are false because only the listed spellings count.
TEST(ConvertTest, Bool) {
  struct Case {
    json in;
    bool want;
  } cases[] = {
      {true, true},   {"true", true}, {"1", true},      {"T", true},      {"TRUE", true},
      {"yes", false}, {"", false},    {"tRuE", false},  {" true", false}, {1, true},
      {0, false},     {2.5, true},    {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ToBool(c.in), c.want) << c.in.dump();
}

// The last two rows sit at the int64 limits: 9223372036854775808 is one too many and gives 0,
// while the same digits with a minus sign are exactly INT64_MIN. 3.9 and -3.9 show truncation
// toward zero.
TEST(ConvertTest, Int) {
  struct Case {
    json in;
    int64_t want;
  } cases[] = {
      {"42", 42},
      {"-5", -5},
      {"0x1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"10.0", 10},
      {"10.5", 0},
      {"abc", 0},
      {"", 0},
      {3.9, 3},
      {-3.9, -3},
      {1e30, 0},
      {true, 1},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(ToInt(c.in), c.want) << c.in.dump();
}

TEST(ConvertTest, Float) {
  struct Case {
    json in;
    double want;
  } cases[] = {
      {"1.5", 1.5}, {"-2e3", -2000}, {"+3", 3}, {"x", 0}, {"", 0}, {7, 7}, {false, 0}, {true, 1},
  };
  // EXPECT_DOUBLE_EQ allows a difference of a few units in the last place.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ToFloat(c.in), c.want) << c.in.dump();
}

// 1e21 guards the fixed notation; a list gives "" even when it holds a single text.
TEST(ConvertTest, String) {
  struct Case {
    json in;
    const char* want;
  } cases[] = {
      {"text", "text"},     {true, "true"},
      {42, "42"},           {-1, "-1"},
      {1.5, "1.5"},         {1e21, "1000000000000000000000"},
      {nullptr, ""},        {json::array({"a"}), ""},
      {json::object(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.in), c.want) << c.in.dump();
}

TEST(ConvertTest, StringSlice) {
  EXPECT_EQ(ToStringSlice(json::array({"a", 1, true})),
            (std::vector<std::string>{"a", "1", "true"}));
  // Leading, trailing and doubled white space must not produce empty entries.
  EXPECT_EQ(ToStringSlice(" a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ToStringSlice(5).empty());
}

}  // namespace
}  // namespace trelvix::config
