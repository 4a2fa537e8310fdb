// The merge rules of the definition lists under the global options.

#include <gtest/gtest.h>

#include "apis/service/v1/definition.pb.h"
#include "utils/merge/rules.h"

namespace trelvix::utils::merge {
namespace {

namespace sv1 = apis::service::v1;
using proto::Box;
using proto::List;

// Builds a boxed cluster whose name and labels sit two embedded records deep. A null version_label
// leaves the labels untouched instead of adding an empty one.
Box<sv1::ClusterDefinition> Cluster(const char* name, const char* version_label) {
  sv1::ClusterDefinition c;
  c.RuntimeDefinitionMeta.DefinitionMeta.Name = name;
  if (version_label != nullptr) c.RuntimeDefinitionMeta.DefinitionMeta.Labels["v"] = version_label;
  return Box(c);
}

std::vector<std::string> Names(const List<Box<sv1::ClusterDefinition>>& l) {
  std::vector<std::string> out;
  for (const auto& c : l) out.push_back(c->GetName());
  return out;
}

TEST(DefinitionRules, ClustersMatchByNameThroughBothEmbeddedRecords) {
  sv1::DefinitionSpec dst, src;
  dst.Clusters = {Cluster("db", "1"), Cluster("web", nullptr)};
  // Only the target has a Sizing, so its survival shows that the matched cluster was merged and
  // not swapped for the source's.
  dst.Clusters[0]->Sizing.Ensure().SizingRange.Minimum = 1;
  src.Clusters = {Cluster("db", "2"), Cluster("cache", nullptr)};
  ASSERT_TRUE(Merge(&dst, src, &GlobalOptions()));
  // The two db clusters become one in the target's position, web has no counterpart and stays, and
  // cache is appended at the end.
  EXPECT_EQ(Names(dst.Clusters), (std::vector<std::string>{"db", "web", "cache"}));
  EXPECT_EQ(dst.Clusters[0]->GetLabels().map().at("v"), "2");
  ASSERT_TRUE(dst.Clusters[0]->Sizing);  // merged field by field, not replaced
  EXPECT_EQ(dst.Clusters[0]->Sizing->SizingRange.Minimum, 1u);
}

TEST(DefinitionRules, NamedListsMatchByName) {
  sv1::ClusterDefinition dst, src;
  // The two sql endpoints each set a different field. After the merge the one element must carry
  // both, Network from the target and Exposed from the source.
  dst.Provides.push_back(Box(sv1::EndpointDefinition{.Network = "direct"}));
  dst.Provides[0]->DefinitionMeta.Name = "sql";
  src.Provides.push_back(Box(sv1::EndpointDefinition{.Exposed = true}));
  src.Provides[0]->DefinitionMeta.Name = "sql";
  src.Provides.push_back(Box(sv1::EndpointDefinition{}));
  src.Provides[1]->DefinitionMeta.Name = "http";

  // Refers into dst itself, so after the merge it shows the merged settings.
  sv1::DefinitionMeta& dm = dst.RuntimeDefinitionMeta.DefinitionMeta;
  dm.Settings.push_back(Box(sv1::SettingDefinition{.Name = "a", .Required = true}));
  // The name differs from the target's "a", so this setting is appended as a second element.
  src.RuntimeDefinitionMeta.DefinitionMeta.Settings.push_back(
      Box(sv1::SettingDefinition{.Name = "b"}));
  ASSERT_TRUE(Merge(&dst, src, &GlobalOptions()));
  ASSERT_EQ(dst.Provides.size(), 2u);
  EXPECT_EQ(dst.Provides[0]->Network, "direct");
  EXPECT_TRUE(dst.Provides[0]->Exposed);
  EXPECT_EQ(dst.Provides[1]->GetName(), "http");
  ASSERT_EQ(dm.Settings.size(), 2u);
  EXPECT_EQ(dm.Settings[1]->Name, "b");

  sv1::RunDependency rd, rs;
  rd.Settings.push_back(Box(sv1::SettingOverride{.Name = "n", .From = "value", .Setting = "keep"}));
  // Setting is left empty here; under ignore-empty the target's "keep" must survive while From is
  // replaced.
  rs.Settings.push_back(Box(sv1::SettingOverride{.Name = "n", .From = "setting"}));
  ASSERT_TRUE(Merge(&rd, rs, &GlobalOptions()));
  ASSERT_EQ(rd.Settings.size(), 1u);
  EXPECT_EQ(rd.Settings[0]->From, "setting");
  EXPECT_EQ(rd.Settings[0]->Setting, "keep");
}

TEST(DefinitionRules, PresetsMergeByPosition) {
  // Each preset holds one flag whose key tells where it came from, since the presets themselves
  // are matched by position alone.
  auto preset = [](const char* key) {
    return Box(sv1::NodePredefinition{.Flags = {Box(sv1::KeyValue{.Key = key})}});
  };
  sv1::SetupPredefinition dst, src;
  dst.Initial = {preset("a"), preset("b")};
  // Positions 0 and 1 pair up as a with c and b with d. Position 2 exists only in the source, so e
  // is appended, giving three presets.
  src.Initial = {preset("c"), preset("d"), preset("e")};
  ASSERT_TRUE(Merge(&dst, src, &GlobalOptions()));
  ASSERT_EQ(dst.Initial.size(), 3u);
  // Flags of one position merge by key, so both keys remain there.
  ASSERT_EQ(dst.Initial[0]->Flags.size(), 2u);
  EXPECT_EQ(dst.Initial[0]->Flags[0]->Key, "a");
  EXPECT_EQ(dst.Initial[0]->Flags[1]->Key, "c");
  EXPECT_EQ(dst.Initial[2]->Flags[0]->Key, "e");
}

// From goes through two steps: the struct merge first appends uniquely, then the record's own rule
// replaces the result with a present source list. In the first row {"env", "user"} and {"uid"}
// become {"env", "user", "uid"} and then {"uid"}.
TEST(DefinitionRules, SettingSourcesAreReplacedWhole) {
  const struct {
    const char* name;
    List<proto::Text> target, source, want;
  } cases[] = {
      {"present replaces", {"env", "user"}, {"uid"}, {"uid"}},
      {"present empty replaces",
       {"env"},
       List<proto::Text>(std::vector<proto::Text>{}),
       List<proto::Text>(std::vector<proto::Text>{})},
      {"absent keeps", {"env", "event"}, List<proto::Text>(), {"env", "event"}},
      {"into absent", List<proto::Text>(), {"user", "user"}, {"user", "user"}},
  };
  for (const auto& c : cases) {
    sv1::DefinitionMeta dst, src;
    // Both settings are named "s" so that they pair up by name; different names would append the
    // source setting and leave the target's From unmerged.
    dst.Settings.push_back(Box(sv1::SettingDefinition{.Name = "s", .From = c.target}));
    src.Settings.push_back(Box(sv1::SettingDefinition{.Name = "s", .From = c.source}));
    ASSERT_TRUE(Merge(&dst, src, &GlobalOptions())) << c.name;
    ASSERT_EQ(dst.Settings.size(), 1u) << c.name;
    EXPECT_EQ(dst.Settings[0]->From, c.want) << c.name;
    // Checks absent against present-but-empty on its own, because that difference decides whether
    // a source list replaces: a present empty list is not a zero value and so passes ignore-empty.
    EXPECT_EQ(dst.Settings[0]->From.IsNil(), c.want.IsNil()) << c.name;
  }
  // Other lists of texts keep the unique append.
  sv1::TopologyQuery q{.GroupBy = {"a"}};
  ASSERT_TRUE(Merge(&q, sv1::TopologyQuery{.GroupBy = {"b"}}, &GlobalOptions()));
  EXPECT_EQ(q.GroupBy, (List<proto::Text>{"a", "b"}));
}

TEST(DefinitionRules, ConsumedEndpointsHaveNoName) {
  using Consumes = List<Box<sv1::EndpointAssignment>>;
  const Consumes one{Box(sv1::EndpointAssignment{.Dependency = "kv", .Endpoint = "api"})};
  // Built from an empty vector to be present without elements, unlike Consumes(), which is absent.
  const Consumes empty{std::vector<Box<sv1::EndpointAssignment>>{}};
  // The error depends on both lists being present, not on their contents: the second row fails
  // with no elements at all, because the field is looked up on the element type. With one side
  // absent the field rule is not needed, and the side that is present becomes the result.
  const struct {
    const char* name;
    Consumes target, source;
    bool fails;
    Consumes want;
  } cases[] = {
      {"both present", one, one, true, {}},
      {"both present and empty", empty, empty, true, {}},
      {"target absent", Consumes(), one, false, one},
      {"source absent", one, Consumes(), false, one},
  };
  for (const auto& c : cases) {
    sv1::ClusterDefinition dst, src;
    dst.Consumes = c.target;
    src.Consumes = c.source;
    auto st = Merge(&dst, src, &GlobalOptions());
    if (c.fails) {
      ASSERT_FALSE(st.has_value()) << c.name;
      // Searches for a part of the message, since an error from a nested field is prefixed with
      // the path to that field.
      EXPECT_NE(st.error().What().find(
                    "field Name of element type *EndpointAssignment does not exist"),
                std::string::npos)
          << c.name << ": " << st.error().What();
    } else {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().What();
      EXPECT_EQ(dst.Consumes, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace trelvix::utils::merge
