/*
 * Runs the definition rules on specs written as JSON and compares the messages exactly, in text
 * and in order. A table of cases drives one parameterised test through the entry point, so nested
 * rules are exercised with their full paths. Separate tests cover what the table cannot express: a
 * null spec, an empty root path, the combined error text and the state of the spec after a
 * migration.
 */
#include "utils/validate/definition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils/migrate.h"
#include "utils/validate/test_util.h"

namespace trelvix::validate {
namespace {

using testing::FromJSON;
using testing::Messages;
using V = std::vector<std::string>;

// A definition that passes in both modes; cases change what they are about.
constexpr const char* kValid = R"({"name":"db","version":"1.0.0",
  "clusters":[{"name":"main","sizing":{"initial":1,"minimum":1,"maximum":3}}]})";

// One row of the table: an input, the mode to check it in and the messages it must give.
struct Case {
  const char* name;
  const char* json;  // a DefinitionSpec in its JSON form
  // The mode asked for by the caller; a spec with onlyinclude is checked as partial even when this
  // is false.
  bool partial;
  // The expected messages in the order the checks run. An empty list means the spec passes, and an
  // extra message fails the case just as a missing one does.
  V want;
};

class DefinitionRulesTest : public ::testing::TestWithParam<Case> {};

TEST_P(DefinitionRulesTest, Messages) {
  const Case& c = GetParam();
  // Parsed anew for each case into a local that can be modified, because DefinitionSpec may
  // migrate it in place.
  auto spec = FromJSON<sv1::DefinitionSpec>(c.json);
  EXPECT_EQ(Messages(DefinitionSpec(&spec, Path{"spec"}, c.partial)), c.want);
}

// Many cases keep the rest of the spec valid so that just the rule in question speaks, and pairs
// differing in mode show which rules belong to complete checking. "null cluster" relies on a null
// entry being checked as an empty record, so it gives the name and sizing messages. "migration
// error alone" also has a blank name and a bad version, and neither may appear, since a failed
// migration returns before the rules run. Reordering checks in the rule set breaks cases with
// several messages even if the same failures are found.
const Case kCases[] = {
    {"valid partial", kValid, true, {}},
    {"valid complete", kValid, false, {}},
    {"mixed partial",
     R"({"name":"","version":"1.0",
         "dependencies":{"pg":{"settings":[{"from":"file"}]}},
         "clusters":[{"name":"db"},{"name":"db","topologyqueries":[{"name":"nodes","format":"list"}]}]})",
     true,
     {".spec.name: cannot be blank", ".spec.version: must be a valid semantic version",
      ".spec.dependencies.pg.settings[0].name: cannot be blank",
      ".spec.dependencies.pg.settings[0].from: must be a valid value",
      ".spec.clusters[1].name 'db' already defined at index 0",
      ".spec.clusters[1].topologyqueries[0].format: must be a valid value"}},
    {"own flags before name",
     R"({"flags":[{"key":"tier","to":"owner"}],"version":"1.0.0"})",
     true,
     {".spec.flags[0].to: must be a valid value", ".spec.name: cannot be blank"}},
    {"empty version reports blank only",
     R"({"name":"a"})",
     true,
     {".spec.version: cannot be blank"}},
    {"version with v", R"({"name":"a","version":"v2.0.0"})", true, {}},
    {"only include extends",
     R"({"name":"a","version":"1.0.0","onlyinclude":true,"extends":[{"name":"base"}]})",
     false,
     {".spec.extends[]: must be blank"}},
    {"only include extends partial",
     R"({"name":"a","version":"1.0.0","onlyinclude":true,"extends":[{"name":"base"}]})",
     true,
     {".spec.extends[]: must be blank"}},
    {"only include needs no cluster and may include",
     R"({"name":"a","version":"1.0.0","onlyinclude":true,"includes":[{"name":"x"}],
         "clusters":[{"sizing":{}}]})",
     false,
     {}},
    {"complete without clusters",
     R"({"name":"a","version":"1.0.0","clusters":[]})",
     false,
     {".spec.clusters[]: cannot be blank"}},
    {"complete with includes",
     R"({"name":"a","version":"1.0.0","clusters":[{"name":"c","sizing":{"initial":1,
         "minimum":1,"maximum":1}}],"includes":[{"name":"x"}],"extends":[{"name":"y"}]})",
     false,
     {".spec.extends[]: must be blank", ".spec.includes[]: must be blank"}},
    {"sizing complete",
     R"({"name":"a","version":"1.0.0","clusters":[{"name":"c","sizing":{"initial":0,"increment":0,"minimum":1,
         "maximum":0}}]})",
     false,
     {".spec.clusters[0].sizing.initial: cannot be blank",
      ".spec.clusters[0].sizing.maximum: cannot be blank"}},
    {"minimum above maximum accepted",
     R"({"name":"a","version":"1.0.0","clusters":[{"name":"c","sizing":{"initial":1,"minimum":5,"maximum":2}}]})",
     false,
     {}},
    {"cluster completeness after nested checks",
     R"({"name":"a","version":"1.0.0","clusters":[{"provides":[{"name":""}]}]})",
     false,
     {".spec.clusters[0].provides[0].name: cannot be blank",
      ".spec.clusters[0].provides[0].network: cannot be blank",
      ".spec.clusters[0].provides[0].servicespec: cannot be blank",
      ".spec.clusters[0].name: cannot be blank", ".spec.clusters[0].sizing: cannot be blank"}},
    {"consumes endpoint",
     R"({"name":"a","version":"1.0.0","clusters":[{"name":"c","sizing":{"initial":1,"minimum":1,"maximum":1},
         "consumes":[{"dependency":"db"},{}]}]})",
     false,
     {".spec.clusters[0].consumes[0].endpoint: cannot be blank",
      ".spec.clusters[0].consumes[1].dependency: cannot be blank",
      ".spec.clusters[0].consumes[1].endpoint: cannot be blank"}},
    {"consumes one per dependency",
     R"({"name":"a","version":"1.0.0","clusters":[{"consumes":[{"dependency":"db","endpoint":"x"},
         {"dependency":"db","endpoint":"y"}]}]})",
     true,
     {".spec.clusters[0].consumes[1].dependency 'db' already defined at index 0"}},
    {"preset keys",
     R"({"name":"a","version":"1.0.0","clusters":[{"sizing":{"setup":{"initial":[{"flags":[{"key":"a"},{}]}],
         "additional":{"flags":[{"key":"a"},{"value":1}]}}}}]})",
     true,
     {".spec.clusters[0].sizing.setup.initial[0].flags[1].key: cannot be blank",
      ".spec.clusters[0].sizing.setup.additional.flags[1].key: cannot be blank"}},
    {"preset values complete",
     R"({"name":"a","version":"1.0.0","clusters":[{"name":"c","sizing":{"initial":1,"minimum":1,"maximum":1,
         "setup":{"additional":{"settings":[{"key":"s"}],"limits":{"cpu":"1"}}}}}]})",
     false,
     {".spec.clusters[0].sizing.setup.additional.settings[0].value: cannot be blank"}},
    {"dependency reference unchecked",
     R"({"name":"a","version":"1.0.0","dependencies":{"x":{}}})",
     true,
     {}},
    {"setting override complete",
     R"({"name":"a","version":"1.0.0","clusters":[{"name":"c","sizing":{"initial":1,"minimum":1,"maximum":1}}],
         "dependencies":{"x":{"settings":[{"name":"a"},{"name":"b","from":"value"},{"name":"c","from":"setting"},
         {"name":"d","from":"value","value":null},{"name":"a","from":"setting","setting":"s"}]}}})",
     false,
     {".spec.dependencies.x.settings[0].from: cannot be blank",
      ".spec.dependencies.x.settings[1].value: cannot be blank",
      ".spec.dependencies.x.settings[2].setting: cannot be blank",
      ".spec.dependencies.x.settings[4].name 'a' already defined at index 0"}},
    {"extends and includes names",
     R"({"name":"a","version":"1.0.0","extends":[{}],"includes":[{"vendor":"v"},null]})",
     true,
     {".spec.extends[0].name: cannot be blank", ".spec.includes[0].name: cannot be blank",
      ".spec.includes[1].name '' already defined at index 0",
      ".spec.includes[1].name: cannot be blank"}},
    {"null cluster",
     R"({"name":"a","version":"1.0.0","clusters":[null]})",
     false,
     {".spec.clusters[0].name: cannot be blank", ".spec.clusters[0].sizing: cannot be blank"}},
    {"topology query complete",
     R"({"name":"a","version":"1.0.0","clusters":[{"name":"c","sizing":{"initial":1,"minimum":1,"maximum":1},
         "topologyqueries":[{"name":"q","scope":"global"},{"name":"r","format":"fqdn","scope":"global",
         "flags":[{"key":"k","value":"v"}]},{"name":"s","format":"dict","scope":"local"}]}]})",
     false,
     {".spec.clusters[0].topologyqueries[0].format: cannot be blank",
      ".spec.clusters[0].topologyqueries[0].setting: cannot be blank"}},
    {"endpoint network",
     R"({"name":"a","version":"1.0.0","clusters":[{"provides":[{"name":"e","network":"bridge",
         "filter":[{"key":"a"},{"key":"a"}]},{"name":"e","network":"direct"}]}]})",
     true,
     {".spec.clusters[0].provides[0].network: must be a valid value",
      ".spec.clusters[0].provides[0].filter[1].key 'a' already defined at index 0",
      ".spec.clusters[0].provides[1].name 'e' already defined at index 0"}},
    {"cluster metadata",
     R"({"name":"a","version":"1.0.0","clusters":[{"name":"c","settings":[{"name":"s","from":["nope"]}]}]})",
     true,
     {".spec.clusters[0].settings[0].from[0]: must be a valid value"}},
    {"migration error alone",
     R"({"name":"","version":"x","clusters":[{"sizing":{"specific":{"initial":[{"name":"n",
         "flags":[{"key":"tier","from":"env"}]}]}}}]})",
     true,
     {"cannot migrate flag tier from specific node definition, please update definition"}},
};

// The generator turns a case name into a test name, where spaces are not allowed: "valid partial"
// becomes "valid_partial". Case names must stay distinct after this replacement, because duplicate
// test names are rejected.
INSTANTIATE_TEST_SUITE_P(All, DefinitionRulesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           std::string n;
                           // The cast matters because std::isalnum is undefined for negative
                           // values, which a plain char may hold.
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// A null spec must be reported before the migration and the mode switch, as the latter
// dereferences it.
TEST(DefinitionSpecTest, AbsentSpec) {
  auto st = DefinitionSpec(nullptr, Path{"spec"}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), ".spec: is required");
  // An empty path is printed as a lone ".", so the message still begins with a location.
  EXPECT_EQ(Messages(DefinitionSpec(nullptr, Path{}, false)), V{".: is required"});
}

// With no root segment the fields follow the leading dot directly, giving ".name" and not
// "..name".
TEST(DefinitionSpecTest, EmptyPath) {
  auto spec = FromJSON<sv1::DefinitionSpec>(
      R"({"version":"1.0.0","clusters":[{"name":"db"},{"name":"db"}]})");
  EXPECT_EQ(Messages(DefinitionSpec(&spec, Path{}, true)),
            (V{".name: cannot be blank", ".clusters[1].name 'db' already defined at index 0"}));
}

// Fixes the text of several failures joined into one error: the count, then the messages separated
// by commas. The input breaks three rules on purpose: no name, a version with two parts and a
// repeated cluster name.
TEST(DefinitionSpecTest, CombinedText) {
  auto spec =
      FromJSON<sv1::DefinitionSpec>(R"({"version":"1.0","clusters":[{"name":"a"},{"name":"a"}]})");
  auto st = DefinitionSpec(&spec, Path{"spec"}, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().What(),
      "3 errors: .spec.name: cannot be blank, .spec.version: must be a valid semantic version, "
      ".spec.clusters[1].name 'a' already defined at index 0");
}

// Shows that migrated presets go through the same rules as ones written by hand.
TEST(DefinitionSpecTest, MigratesInPlaceThenChecksPresets) {
  // The key "x" appears twice; the migration copies both flags without complaint and leaves the
  // duplicate for the preset check to find.
  auto spec = FromJSON<sv1::DefinitionSpec>(R"({"name":"a","version":"1.0.0","clusters":[{"sizing":{
      "specific":{"initial":[{"name":"n","flags":[{"key":"x","value":1},{"key":"x","value":2}]}]}}}]})");
  // The path says setup and not specific, because the check sees the spec after the rewrite.
  // Someone reading the message will not find that path in the JSON above.
  EXPECT_EQ(
      Messages(DefinitionSpec(&spec, Path{"spec"}, true)),
      V{".spec.clusters[0].sizing.setup.initial[0].flags[1].key 'x' already defined at index 0"});
  // Read after the call, since the migration changes the caller's own spec. The rewrite stays in
  // place even though the check that followed it reported a failure.
  const auto& sizing = *spec.Clusters[0]->Sizing;
  EXPECT_FALSE(sizing.Specific);
  ASSERT_TRUE(sizing.Setup);
  EXPECT_EQ(sizing.Setup->Initial.size(), 1u);
}

// Repeats at the entry point what the migration tests show for the migration alone: a failure must
// not use up the legacy part.
TEST(DefinitionSpecTest, FailedMigrationLeavesTheSpecAndFailsAgain) {
  // "ok" converts and "bad" does not, so the failure arises when one preset has already been made.
  auto spec = FromJSON<sv1::DefinitionSpec>(R"({"name":"a","version":"1.0.0","clusters":[{"sizing":{
      "specific":{"initial":[{"name":"ok","flags":[{"key":"k","value":1}]},{"name":"bad",
      "flags":[{"key":"tier","from":"setting"}]}]}}}]})");
  const sv1::DefinitionSpec before = spec;
  // The second run is the real test: had the first dropped the legacy part, this one would find
  // nothing to migrate and pass, with both nodes lost.
  for (int run = 0; run < 2; ++run) {
    auto st = DefinitionSpec(&spec, Path{"spec"}, true);
    ASSERT_FALSE(st) << "run " << run;
    // Callers can tell a failed migration from rule failures by this match, without comparing
    // texts.
    EXPECT_TRUE(st.error().Is(utils::ErrMigrate()));
    // A null list shows that the migration error is returned as it is and not wrapped in a
    // collection of failures.
    EXPECT_EQ(AsErrorList(st.error()), nullptr);
    EXPECT_EQ(st.error().What(),
              "cannot migrate flag tier from specific node definition, please update definition");
    // Nothing half-migrated: the legacy node "bad" is still there to be fixed.
    EXPECT_EQ(spec, before) << "run " << run;
  }
}

}  // namespace
}  // namespace trelvix::validate
