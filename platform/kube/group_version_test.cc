/*
 * Fixes the exact texts that the group, version, kind and resource types accept and produce. Table
 * rows and direct comparisons cover parsing, display, dotted names and JSON, including the wording
 * of error messages. The tests share no state, and the defaulted comparison operators let whole
 * values be compared at once.
 */
#include "platform/kube/group_version.h"

#include <gtest/gtest.h>

namespace trelvix::kube {
namespace {

TEST(GroupVersionTest, ParseRows) {
  struct {
    const char* in;
    const char* group;
    const char* version;
  } rows[] = {
      {"", "", ""},      {"/", "", ""},     {"v1", "", "v1"},    {"apps/v1", "apps", "v1"},
      {"/v1", "", "v1"}, {"v1/", "v1", ""}, {"v1/a", "v1", "a"},
  };
  for (const auto& r : rows) {
    // Names the input in a failure message, since the rows all run through the same assertions.
    SCOPED_TRACE(r.in);
    auto gv = GroupVersion::Parse(r.in);
    ASSERT_TRUE(gv.has_value());
    EXPECT_EQ(gv->Group, r.group);
    EXPECT_EQ(gv->Version, r.version);
  }
  // Two slashes are refused even when the outer parts are empty, as in "/v1/".
  for (const char* bad : {"/v1/", "a/b/c"}) {
    auto gv = GroupVersion::Parse(bad);
    ASSERT_FALSE(gv.has_value());
    EXPECT_EQ(gv.error().What(), std::string("unexpected GroupVersion string: ") + bad);
  }
}

// The empty group is the case to watch: GroupVersion drops its slash, GroupVersionKind keeps it,
// and the dotted forms drop the dot.
TEST(GroupVersionTest, DisplayTexts) {
  EXPECT_EQ((GroupVersion{"", "v1"}).String(), "v1");
  EXPECT_EQ((GroupVersion{"apps", "v1"}).String(), "apps/v1");
  EXPECT_EQ((GroupVersionKind{"apps", "v1", "Deployment"}).String(), "apps/v1, Kind=Deployment");
  EXPECT_EQ((GroupVersionKind{"", "v1", "Pod"}).String(), "/v1, Kind=Pod");
  EXPECT_EQ((GroupKind{"apps", "StatefulSet"}).String(), "StatefulSet.apps");
  EXPECT_EQ((GroupKind{"", "Pod"}).String(), "Pod");
  EXPECT_EQ((GroupResource{"apps", "deployments"}).String(), "deployments.apps");
  EXPECT_EQ((GroupResource{"", "pods"}).String(), "pods");
  EXPECT_EQ((GroupVersionResource{"apps", "v1", "deployments"}).String(),
            "apps/v1, Resource=deployments");
}

TEST(GroupVersionTest, DottedNamesSplitAtFirstDot) {
  EXPECT_EQ(GroupKind::Parse("StatefulSet.apps"), (GroupKind{"apps", "StatefulSet"}));
  EXPECT_EQ(GroupKind::Parse("Pod"), (GroupKind{"", "Pod"}));
  // A leading dot splits at position 0, leaving the kind empty rather than failing.
  EXPECT_EQ(GroupKind::Parse(".apps"), (GroupKind{"apps", ""}));
  EXPECT_EQ(GroupResource::Parse("b.v1.a"), (GroupResource{"v1.a", "b"}));
}

TEST(GroupVersionTest, APIVersionAndKind) {
  auto gvk = GroupVersionKind::FromAPIVersionAndKind("apps/v1", "Deployment");
  EXPECT_EQ(gvk, (GroupVersionKind{"apps", "v1", "Deployment"}));
  EXPECT_EQ(gvk.APIVersion(), "apps/v1");
  // An apiVersion that does not parse keeps only the kind.
  EXPECT_EQ(GroupVersionKind::FromAPIVersionAndKind("a/b/c", "X"), (GroupVersionKind{"", "", "X"}));
  // With both fields empty the text is empty too, not "/".
  EXPECT_EQ(GroupVersionKind{}.APIVersion(), "");
}

TEST(GroupVersionTest, JSON) {
  EXPECT_EQ(*(GroupVersion{"apps", "v1"}).ToJSON(), "\"apps/v1\"");
  // A slash inside Group makes the joined text hold two, which ToJSON must refuse.
  auto bad = (GroupVersion{"a/b", "v1"}).ToJSON();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "illegal GroupVersion a/b/v1: contains more than one /");
  GroupVersion gv;
  ASSERT_TRUE(gv.ReadJSON("\"apps/v1\"").has_value());
  EXPECT_EQ(gv, (GroupVersion{"apps", "v1"}));
  // A valid JSON string still has to pass the one-slash rule; a number fails before that.
  EXPECT_FALSE(gv.ReadJSON("\"/v1/\"").has_value());
  EXPECT_FALSE(gv.ReadJSON("12").has_value());
}

}  // namespace
}  // namespace trelvix::kube
