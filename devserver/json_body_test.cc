/*
 * Checks the request body decoder and the two helpers for integral numbers, mostly with tables of
 * cases that sit on either side of a limit. Decoded values are compared with what nlohmann parses,
 * and number types, duplicate paths and refusals are checked apart, since comparing values alone
 * would not show them.
 */
#include "devserver/json_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelvix::devserver {
namespace {

using nlohmann::json;

TEST(JsonBodyTest, ValidTextReadsAsNlohmannReadsIt) {
  for (const char* text :
       {R"({"a":[1,-2,3.5,1e2,"x",true,false,null,{}],"b":{"c":[[]]}})", " [ ] ", "\"\\u00e9\\n\"",
        R"({"k\"ey":"\ud83d\ude00","":0})", "-0", "0.25", "[1E-3, 2e+3]"}) {
    auto ours = DecodeJsonBody(text);
    ASSERT_TRUE(ours) << text << ": " << ours.error().What();
    // nlohmann compares numbers by value across its integer types, so 1 matches although its
    // parser holds it as unsigned and the decoder as signed. The next test checks the types.
    EXPECT_EQ(ours->value, json::parse(text)) << text;
    EXPECT_TRUE(ours->duplicate_fields.empty()) << text;
  }
}

TEST(JsonBodyTest, NumbersAreInt64WhenWrittenAsOneElseDouble) {
  struct Case {
    const char* text;
    json::value_t type;
    double value;
  } cases[] = {
      {"3", json::value_t::number_integer, 3},
      {"-0", json::value_t::number_integer, 0},
      {"3.0", json::value_t::number_float, 3},
      {"8.08e3", json::value_t::number_float, 8080},
      {"9223372036854775807", json::value_t::number_integer, 9223372036854775807.0},
      {"9223372036854775808", json::value_t::number_float, 9223372036854775808.0},
      {"-9223372036854775809", json::value_t::number_float, -9223372036854775809.0},
      {"1e-400", json::value_t::number_float, 0},  // below the smallest double: 0, as in Go
  };
  for (const auto& c : cases) {
    auto got = DecodeJsonBody(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().What();
    EXPECT_EQ(got->value.type(), c.type) << c.text;
    // The largest int64 rounds to 2^63 as a double, so this line cannot tell 9223372036854775807
    // from 9223372036854775808; the type check above does.
    EXPECT_EQ(got->value.get<double>(), c.value) << c.text;
  }
  for (const char* text : {"1e400", "-1e400", "[1e309]"}) {
    auto got = DecodeJsonBody(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().What().find("does not fit a double"), std::string::npos) << text;
  }
}

TEST(JsonBodyTest, DuplicateNamesKeepTheLastValueAndTheirPaths) {
  struct Case {
    const char* text;
    std::vector<std::string> paths;
    const char* value;
  } cases[] = {
      {R"({"a":1,"a":2})", {"a"}, R"({"a":2})"},
      {R"({"a":1,"a":2,"a":{"b":3}})", {"a", "a"}, R"({"a":{"b":3}})"},
      {R"({"a":{"b":1,"c":0,"b":2},"l":[{"d":1},{"d":1,"d":[5]}]})",
       {"a.b", "l[1].d"},
       R"({"a":{"b":2,"c":0},"l":[{"d":1},{"d":[5]}]})"},
      {R"([{"x":1,"x":2}])", {"[0].x"}, R"([{"x":2}])"},
      {R"({"a.b":1,"a":{"b":2}})", {}, R"({"a.b":1,"a":{"b":2}})"},  // same path text, no duplicate
  };
  for (const auto& c : cases) {
    auto got = DecodeJsonBody(c.text);
    ASSERT_TRUE(got) << c.text;
    // Each repeat is reported, not each name: three members "a" give two paths. Elements of a list
    // are separate objects, so "d" counts only where l[1] itself repeats it.
    EXPECT_EQ(got->duplicate_fields, c.paths) << c.text;
    EXPECT_EQ(got->value, json::parse(c.value)) << c.text;
  }
}

TEST(JsonBodyTest, SyntaxErrorsAndTheNestingBound) {
  for (const char* text : {"", "{", R"({"a":1}x)", "[1,]", R"({"a" 1})", "01", "nul", "\"\x01\"",
                           "{\"a\":1,}", "'a'", "[-]", "\"\\x\""}) {
    EXPECT_FALSE(DecodeJsonBody(text)) << text;
  }
  // nested(2) is [[]], so n is exactly the depth, and 2000 and 2001 fall on either side of the
  // bound.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(DecodeJsonBody(nested(2000)));
  auto deep = DecodeJsonBody(nested(2001));
  ASSERT_FALSE(deep);
  // The text is checked so that a refusal for some other reason does not pass for the depth bound.
  EXPECT_NE(deep.error().What().find("nesting deeper than 2000 levels"), std::string::npos);
}

TEST(JsonBodyTest, IntegralDoublesForValidationAndStorage) {
  struct Case {
    double value;
    bool integer;  // for `type: integer`
    bool stored_as_integer;
  } cases[] = {
      {3.0, true, true},
      {-0.0, true, true},
      {3.5, false, false},
      {9007199254740991.0, true, true},
      {9007199254740992.0, false, true},  // beyond 2^53: a number, but an int64 holds it
      {-9223372036854775808.0, false, true},
      {9223372036854775808.0, false, false},
      {1e300, false, false},
  };
  for (const auto& c : cases) {
    json v = c.value;
    // Validation stops at 2^53 - 1 and storage at the int64 range, so -2^63 fails here and is
    // still stored as an integer.
    EXPECT_EQ(IsIntegerValue(v), c.integer) << c.value;
    // The number sits inside an object and an array, so the conversion has to walk both kinds of
    // container to reach it.
    json doc = {{"a", {{"b", json::array({v})}}}};
    ToStoredNumbers(doc);
    const json& stored = doc["a"]["b"][0];
    EXPECT_EQ(stored.is_number_integer(), c.stored_as_integer) << c.value;
    // Holds for -0.0 as well, since it compares equal to the 0 it is stored as.
    EXPECT_EQ(stored.get<double>(), c.value) << c.value;
  }
  EXPECT_TRUE(IsIntegerValue(json(7)));
  EXPECT_FALSE(IsIntegerValue(json("7")));
}

}  // namespace
}  // namespace trelvix::devserver
