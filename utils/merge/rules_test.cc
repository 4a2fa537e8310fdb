/*
 * Checks the global options as a whole: the unique append for ordinary lists, matching by key, raw
 * JSON taken as one value, and ownership in maps of owned values. The tests merge real records
 * through Merge, so they also cover which rule the engine picks for a type and how rules nest.
 * Expected values rest on overwrite and ignore-empty both being on.
 */
#include "utils/merge/rules.h"

#include <gtest/gtest.h>

#include "apis/service/v1/common.pb.h"
#include "apis/service/v1/node.pb.h"
#include "platform/kube/core/core.pb.h"

namespace trelvix::utils::merge {
namespace {

namespace sv1 = apis::service::v1;
using proto::Box;
using proto::List;
using proto::Map;
using proto::RawJSON;

TEST(Rules, ListsWithoutARowAppendUniquely) {
  const struct {
    List<proto::Text> target, source, want;
  } cases[] = {
      {List<proto::Text>{"a", "b"}, List<proto::Text>{"b", "c"}, List<proto::Text>{"a", "b", "c"}},
      {List<proto::Text>{"a", "a"}, List<proto::Text>{"a"}, List<proto::Text>{"a", "a"}},
      {List<proto::Text>(std::vector<proto::Text>{}), List<proto::Text>{"a", "a"},
       List<proto::Text>{"a"}},
      {List<proto::Text>(), List<proto::Text>{"a", "a"}, List<proto::Text>{"a", "a"}},
  };
  // Only source elements are checked for duplicates, so the target's own {"a", "a"} stays in the
  // second row. The third row starts from a present empty list and collapses the source to one
  // "a"; the fourth starts from an absent list, takes the source whole and keeps both.
  for (const auto& c : cases) {
    sv1::TopologyQuery dst{.GroupBy = c.target};
    ASSERT_TRUE(Merge(&dst, sv1::TopologyQuery{.GroupBy = c.source}, &GlobalOptions()));
    EXPECT_EQ(dst.GroupBy, c.want);
  }
}

TEST(Rules, FlagsByKeyWithRawValuesReplacedWhole) {
  List<Box<sv1::Flag>> dst, src;
  dst.push_back(Box<sv1::Flag>(sv1::Flag{.Key = "k", .Value = RawJSON("{\"a\":1}"), .Env = "E"}));
  // The value differs in JSON type from the target's object, so the result can only be right if
  // the raw text is replaced and not combined.
  src.push_back(Box<sv1::Flag>(sv1::Flag{.Key = "k", .Value = RawJSON("[]")}));
  src.push_back(Box<sv1::Flag>(sv1::Flag{.Key = "m"}));
  ASSERT_TRUE(Merge(&dst, src, &GlobalOptions()));
  ASSERT_EQ(dst.size(), 2u);
  EXPECT_EQ(dst[0]->Value.view(), "[]");
  EXPECT_EQ(dst[0]->Env, "E");  // an empty source text never overwrites
  EXPECT_EQ(dst[1]->Key, "m");

  sv1::KeyValue kv{.Value = RawJSON("1")};
  ASSERT_TRUE(Merge(&kv, sv1::KeyValue{.Value = RawJSON()}, &GlobalOptions()));
  EXPECT_EQ(kv.Value.view(), "1");  // absent keeps
  ASSERT_TRUE(Merge(&kv, sv1::KeyValue{.Value = RawJSON::Empty()}, &GlobalOptions()));
  EXPECT_TRUE(kv.Value.has_value());
  EXPECT_EQ(kv.Value.view(), "");  // present, even empty, replaces
}

TEST(Rules, AssignedFlagsMatchThroughTheEmbeddedFlag) {
  List<Box<sv1::AssignedFlag>> dst, src;
  // Key belongs to the embedded Flag, so the two elements become one only if the key lookup
  // descends into it.
  dst.push_back(Box<sv1::AssignedFlag>(sv1::AssignedFlag{.Flag = {.Key = "k"}, .To = "a"}));
  src.push_back(Box<sv1::AssignedFlag>(sv1::AssignedFlag{.Flag = {.Key = "k"}, .To = "b"}));
  ASSERT_TRUE(Merge(&dst, src, &GlobalOptions()));
  ASSERT_EQ(dst.size(), 1u);
  EXPECT_EQ(dst[0]->To, "b");
}

using Owned = Map<Box<sv1::OwnedValue>>;

// Wraps a raw JSON value and its owner in a box; an empty owner means that nobody claims the
// entry.
Box<sv1::OwnedValue> OV(std::string value, std::string owner) {
  return Box<sv1::OwnedValue>(sv1::OwnedValue{.Value = RawJSON(value), .Owner = std::move(owner)});
}

// Each key stands for one case: a has a foreign owner, b and c are merged, d is owned by the
// service but missing from the source, z is a zero record, and e exists only in the source.
TEST(Rules, OwnedValuesFollowTheSourceUnlessAnotherOwnerHoldsThem) {
  const std::string svc(kServiceGroup);
  Owned dst;
  dst.Ensure()["a"] = OV("1", "someone-else");
  dst.Ensure()["b"] = OV("2", svc);
  dst.Ensure()["c"] = OV("3", "");
  dst.Ensure()["d"] = OV("4", svc);
  dst.Ensure()["z"] = Box<sv1::OwnedValue>(sv1::OwnedValue{});  // a zero record
  Owned src;
  src.Ensure()["a"] = OV("10", svc);
  src.Ensure()["b"] = OV("20", "");
  src.Ensure()["c"] = OV("30", svc);
  src.Ensure()["e"] = OV("50", svc);
  ASSERT_TRUE(Merge(&dst, src, &GlobalOptions()));
  EXPECT_EQ(dst.find("a")->second->Value.view(), "1");  // untouched
  EXPECT_EQ(dst.find("a")->second->Owner, "someone-else");
  EXPECT_EQ(dst.find("b")->second->Value.view(), "20");
  EXPECT_EQ(dst.find("b")->second->Owner, svc);  // an empty source owner never overwrites
  EXPECT_EQ(dst.find("c")->second->Value.view(), "30");
  EXPECT_EQ(dst.find("c")->second->Owner, svc);  // a target without owner takes the source's
  // The service owns d and the source no longer has it, so it goes; z goes because a zero record
  // is dropped whatever the source holds.
  EXPECT_EQ(dst.find("d"), dst.end());
  EXPECT_EQ(dst.find("z"), dst.end());
  EXPECT_EQ(dst.find("e")->second->Value.view(), "50");
}

TEST(Rules, EmptySourcesNeverReset) {
  sv1::NodeStatus dst{.Ready = true, .Minion = "m"};
  // False and empty text both count as empty, so under these options a source cannot turn a true
  // flag back to false.
  ASSERT_TRUE(Merge(&dst, sv1::NodeStatus{}, &GlobalOptions()));
  EXPECT_TRUE(dst.Ready);
  EXPECT_EQ(dst.Minion, "m");
  sv1::ExtensionEntry ext;
  ext.Values.Ensure()["k"] = RawJSON("1");
  sv1::ExtensionEntry empty;
  // A present map without entries is not a request to clear the target.
  empty.Values.Ensure();
  ASSERT_TRUE(Merge(&ext, empty, &GlobalOptions()));
  EXPECT_EQ(ext.Values.size(), 1u);
}

TEST(Rules, PodListsMergeByTheirKeyField) {
  namespace core = kube::core::v1;
  core::PodSpec dst, src;
  dst.Containers.push_back(core::Container{.Name = "app", .Image = "app:1"});
  dst.Containers.back().Env.push_back(core::EnvVar{.Name = "A", .Value = "1"});
  src.Containers.push_back(core::Container{.Name = "app", .Image = "app:2"});
  src.Containers.back().Env.push_back(core::EnvVar{.Name = "A", .Value = "2"});
  // Rules nest here: the containers pair up by Name, and within that pair the Env lists pair up by
  // Name again. A goes from "1" to "2", and B is appended.
  src.Containers.back().Env.push_back(core::EnvVar{.Name = "B", .Value = "3"});
  src.Containers.push_back(core::Container{.Name = "sidecar"});
  ASSERT_TRUE(Merge(&dst, src, &GlobalOptions()));
  ASSERT_EQ(dst.Containers.size(), 2u);
  EXPECT_EQ(dst.Containers[0].Image, "app:2");
  ASSERT_EQ(dst.Containers[0].Env.size(), 2u);
  EXPECT_EQ(dst.Containers[0].Env[0].Value, "2");
  EXPECT_EQ(dst.Containers[1].Name, "sidecar");

  // A non-text key compares whole: an absent list does not match a present empty one.
  core::NodeSelector a, b;
  a.NodeSelectorTerms.push_back(core::NodeSelectorTerm{});
  core::NodeSelectorTerm with_empty;
  // The only difference between the two terms is that this MatchFields is present and the other
  // absent, which is enough to keep both.
  with_empty.MatchFields.Ensure();
  b.NodeSelectorTerms.push_back(with_empty);
  ASSERT_TRUE(Merge(&a, b, &GlobalOptions()));
  EXPECT_EQ(a.NodeSelectorTerms.size(), 2u);
}

TEST(Rules, GlobalOptionsAreBuiltOnce) {
  InitGlobalOptions();
  // Comparing addresses proves that the second initialisation did not build a new record.
  const Options* first = &GlobalOptions();
  InitGlobalOptions();
  EXPECT_EQ(first, &GlobalOptions());
  EXPECT_TRUE(first->Overwrite);
  EXPECT_TRUE(first->IgnoreEmpty);
}

}  // namespace
}  // namespace trelvix::utils::merge
