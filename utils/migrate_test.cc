// The legacy sizing migration of definition specs.

#include "utils/migrate.h"

#include <gtest/gtest.h>

namespace trelvix::utils {
namespace {

namespace sv1 = apis::service::v1;
using proto::Box;
using proto::RawJSON;

// Builds a boxed legacy node. The label "l" and the flags' To = "label" are there because presets
// take neither of them, while the cluster's Nodes receives the whole node. With a null cpu, Limits
// is never touched and stays absent.
Box<sv1::NodeDefinition> Node(const char* name, std::vector<sv1::Flag> flags = {},
                              const char* cpu = nullptr) {
  sv1::NodeDefinition n;
  n.RuntimeDefinitionMeta.DefinitionMeta.Name = name;
  n.RuntimeDefinitionMeta.DefinitionMeta.Labels["l"] = "x";
  for (auto& f : flags)
    n.RuntimeDefinitionMeta.DefinitionMeta.Flags.push_back(
        Box(sv1::AssignedFlag{.Flag = f, .To = "label"}));
  if (cpu != nullptr) {
    // The check is EXPECT_TRUE because ASSERT_TRUE returns without a value and does not compile in
    // a function that returns one.
    auto q = kube::Quantity::Parse(cpu);
    EXPECT_TRUE(q.has_value());
    n.RuntimeDefinitionMeta.Limits.Ensure().CPU = Box(*q);
  }
  return Box(n);
}

// Builds a cluster whose Sizing holds nothing but the legacy part. Both Ensure calls run even when
// the list is empty and additional is null, so Specific is present in that case too; the migration
// plans a Setup by that presence, not by the number of nodes.
Box<sv1::ClusterDefinition> Legacy(std::vector<Box<sv1::NodeDefinition>> initial,
                                   Box<sv1::NodeDefinition> additional = nullptr) {
  sv1::ClusterDefinition c;
  auto& specific = c.Sizing.Ensure().Specific.Ensure();
  specific.Initial = proto::List<Box<sv1::NodeDefinition>>(std::move(initial));
  specific.Additional = std::move(additional);
  return Box(c);
}

// Lists the flag keys in stored order, so comparing the result also checks that order is kept. It
// dereferences each flag box, which holds for migrated presets because migrateNDef skips null
// flags and fills the entry it appends.
std::vector<std::string> FlagKeys(const sv1::NodePredefinition& p) {
  std::vector<std::string> out;
  for (const auto& f : p.Flags) out.push_back(f->Key);
  return out;
}

TEST(Migrate, InitialNodesBecomePresetsAndTheWildcardIsSkipped) {
  sv1::DefinitionSpec spec;
  auto nodes = Box(sv1::NodeDefinition{});
  // Three legacy nodes give two presets: "*" is skipped without leaving a gap, so index 1 below is
  // "db-1".
  spec.Clusters.push_back(
      Legacy({Node("db-0", {{.Key = "a", .Value = RawJSON("1")}}), Node("*"), Node("db-1")}));
  spec.Clusters[0]->Nodes = nodes;
  ASSERT_TRUE(MigrateSpecificToSetupFields(&spec));
  const auto& sizing = *spec.Clusters[0]->Sizing;
  EXPECT_FALSE(sizing.Specific);
  ASSERT_TRUE(sizing.Setup);
  ASSERT_EQ(sizing.Setup->Initial.size(), 2u);
  EXPECT_EQ(FlagKeys(*sizing.Setup->Initial[0]), std::vector<std::string>{"a"});
  EXPECT_TRUE(sizing.Setup->Initial[1]->Flags.empty());
  EXPECT_FALSE(sizing.Setup->Additional);
  EXPECT_EQ(spec.Clusters[0]->Nodes, nodes);  // unchanged without an additional node
}

// The additional node is named "*" here on purpose: the wildcard is skipped in the Initial list,
// while Additional is converted whatever its name.
TEST(Migrate, TheAdditionalNodeBecomesPresetAndNodes) {
  sv1::DefinitionSpec spec;
  // Flag "a" has an empty From and "b" has "value"; both count as literal, so neither stops the
  // migration. "a" also has no value, which must arrive as nil and not as an empty string.
  spec.Clusters.push_back(Legacy(
      {},
      Node("*", {{.Key = "a"}, {.Key = "b", .From = "value", .Value = RawJSON("\"v\"")}}, "2")));
  spec.Clusters[0]->Nodes = Node("old");
  // The copy has to be taken now, since a successful migration resets Specific and the node could
  // not be read from there afterwards.
  const sv1::NodeDefinition additional = *spec.Clusters[0]->Sizing->Specific->Additional;
  ASSERT_TRUE(MigrateSpecificToSetupFields(&spec));
  const auto& setup = *spec.Clusters[0]->Sizing->Setup;
  ASSERT_TRUE(setup.Additional);
  EXPECT_EQ(FlagKeys(*setup.Additional), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(setup.Additional->Flags[0]->Value.IsNil());
  EXPECT_EQ(setup.Additional->Flags[1]->Value.view(), "\"v\"");
  // Only keys, values and limits are carried over.
  EXPECT_TRUE(setup.Additional->Settings.IsNil());
  ASSERT_TRUE(setup.Additional->Limits);
  EXPECT_EQ(setup.Additional->Limits->CPU->String(), "2");
  ASSERT_TRUE(spec.Clusters[0]->Nodes);
  // Compares the whole node by value, labels and flag targets included, and so also shows that the
  // earlier "old" node was replaced.
  EXPECT_EQ(*spec.Clusters[0]->Nodes, additional);
}

// A present but empty Specific still gets a plan, so Setup.Ensure() runs and leaves a default
// record instead of no Setup.
TEST(Migrate, EmptyLegacyPartGivesAnEmptySetup) {
  sv1::DefinitionSpec spec;
  spec.Clusters.push_back(Legacy({}));
  ASSERT_TRUE(MigrateSpecificToSetupFields(&spec));
  ASSERT_TRUE(spec.Clusters[0]->Sizing->Setup);
  EXPECT_EQ(*spec.Clusters[0]->Sizing->Setup, sv1::SetupPredefinition{});
}

TEST(Migrate, AnExistingSetupWinsAndTheLegacyPartIsDropped) {
  sv1::DefinitionSpec spec;
  spec.Clusters.push_back(Legacy({Node("db-0")}, Node("add")));
  auto& sizing = *spec.Clusters[0]->Sizing;
  // One empty preset is enough to make Setup present, which keeps the cluster from getting a plan;
  // "db-0" and "add" are then dropped without being converted.
  sizing.Setup.Ensure().Initial.push_back(Box(sv1::NodePredefinition{}));
  spec.Clusters[0]->Nodes = Node("keep");
  const auto before_setup = *sizing.Setup;
  ASSERT_TRUE(MigrateSpecificToSetupFields(&spec));
  EXPECT_FALSE(sizing.Specific);
  EXPECT_EQ(*sizing.Setup, before_setup);
  EXPECT_EQ(spec.Clusters[0]->Nodes->GetName(), "keep");
}

// Covers a null cluster, a cluster without Sizing and a null entry in the Initial list. The first
// two get an empty plan slot, which keeps the plan indexes in step with the cluster indexes.
TEST(Migrate, ClustersWithoutSizingAndNullEntriesAreLeftAlone) {
  sv1::DefinitionSpec spec;
  spec.Clusters.push_back(nullptr);
  spec.Clusters.push_back(Box(sv1::ClusterDefinition{}));
  spec.Clusters[1]->Nodes = Node("n");
  spec.Clusters.push_back(Legacy({nullptr, Node("db-0")}));
  const auto before = spec;
  ASSERT_TRUE(MigrateSpecificToSetupFields(&spec));
  EXPECT_FALSE(spec.Clusters[0]);
  EXPECT_EQ(*spec.Clusters[1], *before.Clusters[1]);
  EXPECT_EQ(spec.Clusters[2]->Sizing->Setup->Initial.size(), 1u);  // a null legacy node is skipped
  EXPECT_TRUE(MigrateSpecificToSetupFields(nullptr));
}

TEST(Migrate, FlagsFromOtherSourcesStopTheMigration) {
  for (const char* from : {"setting", "env", "event", "other"}) {
    sv1::DefinitionSpec spec;
    spec.Clusters.push_back(Legacy({Node("db-0")}));
    // The bad flag sits in the second cluster, behind "ok" and a complete first cluster. Code that
    // wrote its results while converting would already have changed the spec at that point, and
    // the comparison with `before` would show it.
    spec.Clusters.push_back(
        Legacy({Node("ok"), Node("db-1", {{.Key = "port", .From = from}})}, Node("add")));
    spec.Clusters.push_back(Legacy({Node("later")}));
    const sv1::DefinitionSpec before = spec;
    // Nothing is half-applied, and a second run fails the same way instead of passing
    // with the unconverted legacy nodes dropped.
    for (int run = 0; run < 2; ++run) {
      auto st = MigrateSpecificToSetupFields(&spec);
      ASSERT_FALSE(st.has_value()) << from << " run " << run;
      EXPECT_EQ(st.error().What(),
                "cannot migrate flag port from specific node definition, please update definition");
      EXPECT_TRUE(st.error().Is(ErrMigrate()));
      EXPECT_EQ(spec, before) << from << " run " << run;
    }
  }
  sv1::DefinitionSpec additional;
  // Here the failure comes from the additional node, after "a" was converted, so the other error
  // return must leave the spec untouched as well.
  additional.Clusters.push_back(Legacy({Node("a")}, Node("*", {{.Key = "k", .From = "env"}})));
  const sv1::DefinitionSpec before = additional;
  ASSERT_FALSE(MigrateSpecificToSetupFields(&additional).has_value());
  EXPECT_EQ(additional, before);
}

// With no flags nothing is appended, so the preset's list stays nil, while Limits is copied
// regardless. A default node therefore gives a default preset.
TEST(Migrate, NodeWithoutFlagsKeepsItsLimits) {
  auto preset = migrateNDef(*Node("n", {}, "500m"));
  ASSERT_TRUE(preset.has_value());
  EXPECT_TRUE(preset->Flags.IsNil());
  ASSERT_TRUE(preset->Limits);
  EXPECT_EQ(preset->Limits->CPU->String(), "500m");
  auto bare = migrateNDef(sv1::NodeDefinition{});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, sv1::NodePredefinition{});
}

// After the first run Specific is null and Setup is present, so the second run makes no plan and
// just resets Specific again.
TEST(Migrate, RunningTwiceChangesNothingMore) {
  sv1::DefinitionSpec spec;
  spec.Clusters.push_back(Legacy({Node("db-0", {{.Key = "a"}}), Node("*")}, Node("x", {}, "1")));
  ASSERT_TRUE(MigrateSpecificToSetupFields(&spec));
  const auto once = spec;
  ASSERT_TRUE(MigrateSpecificToSetupFields(&spec));
  EXPECT_EQ(spec, once);
}

}  // namespace
}  // namespace trelvix::utils
