// Messages declared after their holders and cycles through boxes and lists: besides
// compiling, their boxes and lists must copy, move and free what they hold.
#include <gtest/gtest.h>

#include <utility>

#include "tools/protoc-gen-trelvix/testdata/order.pb.h"

namespace trelvix::protogen::testdata {
namespace {

namespace p = ::trelvix::proto;

// This unit sees the header only, not the field tables: it must still take the structs for
// messages, as the units with the tables do, or templates over them would differ by unit.
static_assert(p::OwnMessage<Tree> && p::OwnMessage<HolderList>);

Tree Named(const char* label) {
  Tree t;
  t.Label = label;
  return t;
}

// A tree two levels deep whose inner level is reached through a forest, the cycle's box.
Tree Deep() {
  Tree inner = Named("inner");
  inner.Children.push_back(Named("leaf"));
  Tree root = Named("root");
  root.Children.push_back(Named("kid"));
  root.Forest.Ensure().Trees.push_back(std::move(inner));
  return root;
}

HolderList Sample() {
  Holder h;
  h.Spec.Ensure().Name = "spec";
  h.Spec->Tree = p::Box<Tree>(Deep());
  h.Leaf.Value = "v";
  h.Leaves["a"].Ensure().Value = "x";
  h.More.emplace_back().Ensure().Value = "m";
  HolderList list;
  list.Items.push_back(h);
  list.Items.push_back(Holder());
  return list;
}

TEST(DeclarationOrder, CopiesAreDeepAndMovesReleaseTheirSource) {
  HolderList a = Sample();
  HolderList b = a;
  ASSERT_EQ(a, b);
  b.Items[0].Spec->Tree->Forest->Trees[0].Label = "changed";
  EXPECT_EQ(a.Items[0].Spec->Tree->Forest->Trees[0].Label, "inner");
  EXPECT_NE(a, b);

  HolderList c = std::move(b);
  EXPECT_TRUE(b.Items.empty());  // NOLINT(bugprone-use-after-move): moved-from state
  // Assigning over a moved-in tree frees it; the leak checker sees it if not.
  c = a;
  EXPECT_EQ(c, a);
  p::Box<Tree> box(Deep());
  p::Box<Tree> other = std::move(box);
  EXPECT_FALSE(box.has_value());  // NOLINT(bugprone-use-after-move)
  other = p::Box<Tree>(Named("new"));
  EXPECT_EQ(other->Label, "new");
  EXPECT_STREQ(c.Which(), "dynamic");
}

TEST(DeclarationOrder, CyclesSurviveTheWireAndJSON) {
  const HolderList in = Sample();
  auto bytes = in.Marshal();
  ASSERT_TRUE(bytes) << bytes.error().What();
  HolderList wire;
  ASSERT_TRUE(wire.Unmarshal(*bytes));
  EXPECT_EQ(wire.Items[0].Spec->Tree->Forest->Trees[0].Children[0].Label, "leaf");
  EXPECT_EQ(wire.Marshal(), bytes);

  auto json = in.MarshalJSON();
  ASSERT_TRUE(json) << json.error().What();
  HolderList back;
  ASSERT_TRUE(back.UnmarshalJSON(*json)) << *json;
  EXPECT_EQ(back.MarshalJSON(), json);
  EXPECT_EQ(back.Items[0].Spec->Tree->Forest->Trees[0].Label, "inner");
}

}  // namespace
}  // namespace trelvix::protogen::testdata
