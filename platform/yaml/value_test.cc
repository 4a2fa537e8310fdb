/*
 * Checks the path from JSON text through the generic value to emitted YAML, and the key order that
 * mappings rely on. Most results are compared as emitted text, so a failure may come from the
 * parser, the sorting or the emitter. The comparison function is also tested directly against
 * NaturalLess.
 */
#include "platform/yaml/value.h"

#include <gtest/gtest.h>

#include "platform/yaml/emitter.h"

namespace trelvix::yaml {
namespace {

// The number cases pin down the sign of zero: the integer literal -0 loses it and -0.0 keeps it.
// The 20-digit integer is rounded to a double and, with exponent 19, written in scientific form.
TEST(ParseJSON, ReadsTextAsAGenericDecoderDoes) {
  const struct {
    const char* json;
    const char* yaml;  // nullptr: the text must be refused
  } cases[] = {
      {R"({"b":1,"a":2,"b":3})", "a: 2\nb: 3\n"},  // the last of duplicate keys stays
      {R"({"node10":1,"node2":2,"node1":3})", "node1: 3\nnode2: 2\nnode10: 1\n"},
      {R"({"p":-0,"q":-0.0,"r":1e-400})", "p: 0\nq: -0\nr: 0\n"},
      {R"({"x":12345678901234567890})", "x: 1.2345678901234567e+19\n"},
      {R"({"p":"\ud800","q":"a\u00e9\ud83d\ude00"})",
       "p: \xEF\xBF\xBD\nq: a\xC3\xA9\xF0\x9F\x98\x80\n"},
      {"{\"x\":\"a\xff"
       "b\"}",
       "x: a\xEF\xBF\xBD"
       "b\n"},
      {R"( [ {"a":[]}, {}, null, true ] )", "- a: []\n- {}\n- null\n- true\n"},
      {R"({"x":1e400})", nullptr},
      {R"({"a":1} x)", nullptr},
      {R"([1,])", nullptr},
      {R"({"a":1,})", nullptr},
      {R"({"a")", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    Result<Value> v = ParseJSON(c.json);
    if (c.yaml == nullptr) {
      EXPECT_FALSE(v) << c.json;
      continue;
    }
    ASSERT_TRUE(v) << c.json << ": " << v.error().What();
    EXPECT_EQ(Emit(*v), c.yaml) << c.json;
  }
}

TEST(SortEntries, NaturalOrderWithoutDuplicatesWhateverTheInputOrder) {
  std::vector<Member> entries;
  for (const char* k : {"b", "a10", "a2", "b", "A", "a2"}) {
    entries.push_back(Member{k, Value::String(std::string("from ") + k)});
  }
  // Positions 3 and 5 hold the second "b" and the second "a2", so distinct values show which
  // duplicate survived.
  entries[3].value = Value::String("second b");
  entries[5].value = Value::String("second a2");
  EXPECT_EQ(Emit(Value::Map(std::move(entries))),
            "A: from A\na2: second a2\na10: from a10\nb: second b\n");
}

TEST(NaturalCompare, AgreesWithNaturalLessBothWays) {
  const char* keys[] = {"", "a", "ab", "a1", "a01", "a10", "a-b", "1a", "1-", "é", "z", "\xff"};
  for (const char* a : keys) {
    for (const char* b : keys) {
      const int c = NaturalCompare(a, b);
      EXPECT_EQ(c < 0, NaturalLess(a, b)) << a << " vs " << b;
      EXPECT_EQ(c > 0, NaturalLess(b, a)) << a << " vs " << b;
      // Holds for this list because it has just one key with invalid UTF-8; two such keys can
      // compare equal with different bytes, as below.
      EXPECT_EQ(c == 0, std::string_view(a) == b) << a << " vs " << b;
    }
  }
  // Invalid bytes read as the same replacement character.
  EXPECT_EQ(NaturalCompare("\xff", "\xfe"), 0);
}

}  // namespace
}  // namespace trelvix::yaml
