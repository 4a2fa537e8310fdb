/*
 * Drives the metadata rules from JSON text and compares the complete list of messages with the
 * expected one. The table rows are parsed into a RuntimeDefinitionMeta and checked under the path
 * spec, which exercises the order across flags and settings as well as within them. Two further
 * tests call KeyValues and Flags directly with paths of their own.
 */
#include "utils/validate/meta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/validate/test_util.h"

namespace trelvix::validate {
namespace {

using testing::FromJSON;
using testing::Messages;
using V = std::vector<std::string>;

// One row of the table. The name also becomes part of the test's name, so it must stay unique once
// its punctuation and spaces are replaced.
struct Case {
  const char* name;
  const char* json;  // a RuntimeDefinitionMeta in its JSON form (the keys of a spec's level)
  bool partial;
  V want;
};

class MetaRulesTest : public ::testing::TestWithParam<Case> {};

TEST_P(MetaRulesTest, Messages) {
  const Case& c = GetParam();
  auto meta = FromJSON<sv1::RuntimeDefinitionMeta>(c.json);
  // Whole vectors are compared, so an extra, missing or reordered message fails the row, and an
  // empty want means that no message may appear.
  EXPECT_EQ(Messages(RuntimeDefinitionMeta(meta, Path{"spec"}, c.partial)), c.want);
}

// Take the row with keys a, b, a and partial off. The structural pass reports the repeated key at
// index 2; the completeness pass then reports a blank from at 0 and 1, and at 2, where from is
// "value", the missing value. A null flag is checked as an empty one, and no value is demanded of
// it because its from is blank. The order of keys in the JSON has no effect: flags are checked
// before settings even when written after them.
const Case kCases[] = {
    {"empty", "{}", false, {}},
    // Flags: uniqueness before required, structural pass before completeness pass.
    {"flag keys",
     R"({"flags":[{"key":"a"},{"key":""},{"key":"a"}]})",
     true,
     {".spec.flags[1].key: cannot be blank", ".spec.flags[2].key 'a' already defined at index 0"}},
    {"two empty keys",
     R"({"flags":[{},{}]})",
     true,
     {".spec.flags[0].key: cannot be blank", ".spec.flags[1].key '' already defined at index 0",
      ".spec.flags[1].key: cannot be blank"}},
    {"flag to",
     R"({"flags":[{"key":"a","to":"label"},{"key":"b","to":"owner"},{"key":"c","to":"Label"}]})",
     true,
     {".spec.flags[1].to: must be a valid value", ".spec.flags[2].to: must be a valid value"}},
    {"to messages before flag messages",
     R"({"flags":[{"key":"","to":"x"},{"key":"b","to":"y"}]})",
     true,
     {".spec.flags[0].to: must be a valid value", ".spec.flags[1].to: must be a valid value",
      ".spec.flags[0].key: cannot be blank"}},
    {"flag from",
     R"({"flags":[{"key":"a","from":"file"},{"key":"b","from":"env"}]})",
     true,
     {".spec.flags[0].from: must be a valid value"}},
    {"complete: from required after structure",
     R"({"flags":[{"key":"a"},{"key":"b"},{"key":"a","from":"value"}]})",
     false,
     {".spec.flags[2].key 'a' already defined at index 0", ".spec.flags[0].from: cannot be blank",
      ".spec.flags[1].from: cannot be blank", ".spec.flags[2].value: cannot be blank"}},
    {"complete: value only for from value",
     R"({"flags":[{"key":"a","from":"env"},{"key":"b","from":"value","value":null},{"key":"c","from":"value","value":1}]})",
     false,
     {}},
    {"partial: no completeness",
     R"({"flags":[{"key":"a","from":"value"}],"settings":[{"name":"s"}]})",
     true,
     {}},
    {"null flag",
     R"({"flags":[null]})",
     false,
     {".spec.flags[0].key: cannot be blank", ".spec.flags[0].from: cannot be blank"}},
    // Declared settings.
    {"setting from",
     R"({"settings":[{"name":"s","from":["env","file","uid"],"schema":{}}]})",
     false,
     {".spec.settings[0].from[1]: must be a valid value"}},
    {"setting complete",
     R"({"settings":[{"name":"s"}]})",
     false,
     {".spec.settings[0].from: cannot be blank", ".spec.settings[0].schema: cannot be blank"}},
    {"setting empty from list",
     R"({"settings":[{"name":"s","from":[],"schema":{"type":"string"}}]})",
     false,
     {".spec.settings[0].from: cannot be blank"}},
    {"setting names",
     R"({"settings":[{"name":"port"},{"name":"port"},{}]})",
     true,
     {".spec.settings[1].name 'port' already defined at index 0",
      ".spec.settings[2].name: cannot be blank"}},
    {"null setting", R"({"settings":[null]})", true, {".spec.settings[0].name: cannot be blank"}},
    {"flags before settings",
     R"({"settings":[{}],"flags":[{}]})",
     true,
     {".spec.flags[0].key: cannot be blank", ".spec.settings[0].name: cannot be blank"}},
    // Limits and pod specs never fail.
    {"limits and pod spec", R"({"limits":{"cpu":"0","ram":"512Mi"},"podspec":{}})", false, {}},
};

// Parameterised test names may hold only letters, digits and underscores, so other characters
// become underscores: "flag from" turns into flag_from. Two rows that end up with the same name
// would be rejected by the test framework.
INSTANTIATE_TEST_SUITE_P(All, MetaRulesTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
  return n;
});

TEST(KeyValuesTest, TwoPasses) {
  // In the second row the first pass reports the repeated key at 1 and the blank key at 2. Only
  // then does the second pass report the three missing values, including that of the repeated
  // entry.
  struct KVCase {
    const char* json;
    bool partial;
    V want;
  } cases[] = {
      {R"({"flags":[{"key":"a","value":null},{"key":"b"}]})",
       false,
       {".p.flags[1].value: cannot be blank"}},
      {R"({"flags":[{"key":"a"},{"key":"a"},{}]})",
       false,
       {".p.flags[1].key 'a' already defined at index 0", ".p.flags[2].key: cannot be blank",
        ".p.flags[0].value: cannot be blank", ".p.flags[1].value: cannot be blank",
        ".p.flags[2].value: cannot be blank"}},
      {R"({"flags":[{"key":"a"},null]})", true, {".p.flags[1].key: cannot be blank"}},
  };
  for (const auto& c : cases) {
    auto preset = FromJSON<sv1::NodePredefinition>(c.json);
    // The last path element must carry the [] placeholder, since that is where the index of each
    // entry is filled in.
    EXPECT_EQ(Messages(KeyValues(preset.Flags, Path{"p", "flags[]"}, c.partial)), c.want) << c.json;
  }
}

TEST(FlagsTest, NullEntriesAreEmptyFlags) {
  // The same object is passed twice below; entries are compared by key, not by address.
  sv1::Flag a{.Key = "a"};
  // The null entry keeps index 1, so the second a is reported at 2 and points back to 0. With
  // partial on, the blank from fields go unreported.
  EXPECT_EQ(Messages(Flags({&a, nullptr, &a}, Path{"f[]"}, true)),
            (V{".f[1].key: cannot be blank", ".f[2].key 'a' already defined at index 0"}));
}

}  // namespace
}  // namespace trelvix::validate
