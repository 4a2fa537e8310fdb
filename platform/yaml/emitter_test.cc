/*
 * Fixes the exact text the emitter produces, along with its number format and key order. Most
 * tests are tables of input and expected output; those for strings emit a one-key mapping, so the
 * style choice is seen through the whole path from an nlohmann value to text. The last test has no
 * expected text and instead compares two ways of rendering the same document.
 */
#include "platform/yaml/emitter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/base/nlohmann_json.h"

namespace trelvix::yaml {
namespace {

using nlohmann::json;

// 123456 has decimal exponent 5 and stays plain, while 1e6 has 6 and switches. The last input is
// 2^53 + 1, which a double cannot hold: the literal is already rounded to the even neighbour
// ending in 992 before FormatFloat sees it.
TEST(FormatFloat, ShortestTextWithExponentOutsideMinusFourToFive) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {22, "22"},
      {8080, "8080"},
      {123456, "123456"},
      {0.0001, "0.0001"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.00001, "1e-05"},
      {0, "0"},
      {-1.5, "-1.5"},
      {1e21, "1e+21"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {9007199254740993.0, "9.007199254740992e+15"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.in), c.out) << c.in;
}

// "a1" precedes "ab" because a letter sorts last after a non-digit, but "1a" precedes "1-" because
// it sorts first after a digit. "x01" and "x001" differ at their third character, where the runs
// "1" and "01" are both worth 1, so the shorter one wins.
TEST(NaturalLess, OrdersDigitRunsByValueAndLettersAfterDigits) {
  const struct {
    const char* a;
    const char* b;
  } ordered[] = {
      {"node2", "node10"},
      {"cluster", "fqdn"},
      {"fqdn", "instance"},
      {"instance", "ip"},
      {"a", "ab"},
      {"a1", "ab"},
      {"a-b", "ab"},
      {"1a", "1-"},
      {"x01", "x001"},
      {"B", "a"},
      {"actual", "annotations"},
      {"ports", "ready"},
      {"ready", "settings"},
      {"settings", "uid"},
  };
  for (const auto& c : ordered) {
    EXPECT_TRUE(NaturalLess(c.a, c.b)) << c.a << " < " << c.b;
    // The reverse must fail as well, since a sort needs a strict order.
    EXPECT_FALSE(NaturalLess(c.b, c.a)) << c.b << " !< " << c.a;
  }
  EXPECT_FALSE(NaturalLess("same", "same"));
}

// Text that would read as another type, or that needs escapes, gets double quotes; text that only
// clashes with YAML syntax gets single ones. Position matters: "a:b" and "it's" stay plain, while
// "a: b" and a leading quote do not.
TEST(Emit, ScalarStyles) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"10.0.0.5", "10.0.0.5"},
      {"2", "\"2\""},
      {"1e3", "\"1e3\""},
      {"0x1F", "\"0x1F\""},
      {"1:20", "\"1:20\""},
      {"", "\"\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"y", "\"y\""},
      {"No", "\"No\""},
      {"off", "\"off\""},
      {"true", "\"true\""},
      {"2001-12-14", "\"2001-12-14\""},
      {".inf", "\".inf\""},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"- dash", "'- dash'"},
      {"a: b", "'a: b'"},
      {"a #b", "'a #b'"},
      {"it's", "it's"},
      {"'quoted'", "'''quoted'''"},
      {"*ref", "'*ref'"},
      {"tab\there", "\"tab\\there\""},
      {"bell\a", "\"bell\\a\""},
      {"grüße", "grüße"},
      {"a:b", "a:b"},
      {"---", "'---'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Emit(json{{"k", c.in}}), "k: " + c.out + "\n") << c.in;
  }
}

// "\n" needs both marks: it starts with a line feed, hence the 4, and ends in a blank line, hence
// the "+". In the last case a space before the line feed rules out a block.
TEST(Emit, LiteralBlocksCarryTheirChomping) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\nb", "k: |-\n    a\n    b\n"},
      {"a\nb\n", "k: |\n    a\n    b\n"},
      {"a\n\n", "k: |+\n    a\n\n"},
      {"\n", "k: |4+\n\n"},
      {" x\ny", "k: |4-\n     x\n    y\n"},
      {"a\n\nb", "k: |-\n    a\n\n    b\n"},
      {"trailing \nspace", "k: \"trailing \\nspace\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Emit(json{{"k", c.in}}), c.out) << c.in;
}

TEST(Emit, LayoutOfNestedMapsAndLists) {
  const json v = {
      {"empty_map", json::object()},
      {"empty_list", json::array()},
      {"list", {1, "two", {{"b", 2}, {"a", {{"x", 1}}}}, json::array({"i", "j"}), json::object()}},
      {"map", {{"inner", {{"deep", true}}}, {"n", nullptr}}},
  };
  EXPECT_EQ(Emit(v),
            "empty_list: []\n"
            "empty_map: {}\n"
            "list:\n"
            "    - 1\n"
            "    - two\n"
            "    - a:\n"
            "        x: 1\n"
            "      b: 2\n"
            "    - - i\n"
            "      - j\n"
            "    - {}\n"
            "map:\n"
            "    inner:\n"
            "        deep: true\n"
            "    \"n\": null\n");  // "n" alone reads as a boolean
}

// The content stands at column 6, two past the dash at 4, and not at the next multiple of four.
TEST(Emit, ListItemLiteralIndentsPastTheDash) {
  EXPECT_EQ(Emit(json{{"k", {"a\nb"}}}), "k:\n    - |-\n      a\n      b\n");
}

// A key with a line feed is double-quoted where a value would become a block. The 200-byte key
// exceeds the simple-key limit of 128.
TEST(Emit, KeysAreQuotedLikeValues) {
  EXPECT_EQ(Emit(json{{"1", 1}, {"a b", 2}, {"line\nbreak", 3}}),
            "\"1\": 1\na b: 2\n\"line\\nbreak\": 3\n");
  const std::string long_key(200, 'k');
  EXPECT_EQ(Emit(json{{long_key, 1}}), "? " + long_key + "\n: 1\n");
}

// A part written once with EmitNested and placed under a key as a Block gives the same text
// as the whole value written in one go, at every depth and for the layouts that depend on
// the indentation (literal blocks, lists of mappings, explicit long keys).
TEST(Emit, NestedBlockStandsInForTheValue) {
  const std::string long_key(200, 'k');
  const json parts[] = {
      json{{"b", 1}, {"a", {{"note", "line one\nline two\n"}, {"lead", "  x\ny"}}}},
      json::array({json{{"x", 1}, {"y", "a\nb"}}, json::array({"i", "j"}), "s"}),
      json{{long_key, {{"z", true}}}},
  };
  for (const json& part : parts) {
    for (int depth = 0; depth < 3; ++depth) {
      // `part` under the key "p", inside `depth` mappings, beside keys before and after it.
      json whole = {{"a", 1}, {"p", part}, {"q", "after"}};
      for (int d = 0; d < depth; ++d) whole = json{{"outer", whole}};
      Value value = FromNlohmann(whole);
      Value* at = &value;
      // Each wrapper holds the single key "outer", so entry 0 is always the way down.
      for (int d = 0; d < depth; ++d) at = &at->entries[0].value;
      Value& slot = at->entries[1].value;
      ASSERT_EQ(at->entries[1].key, "p");
      // At `depth` the key "p" stands at column 4 * depth, and the block must be rendered for that
      // column. EmitNested finishes reading the slot before the assignment replaces it.
      slot = Value::Block(EmitNested(slot, 4 * depth));
      EXPECT_EQ(Emit(value), Emit(whole)) << part.dump() << " at depth " << depth;
    }
  }
}

}  // namespace
}  // namespace trelvix::yaml
