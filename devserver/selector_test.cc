/*
 * The tests parse selector strings and match the results against small JSON objects, for label and
 * for field selectors. Tables pair a selector with the wanted verdict, while malformed or
 * unsupported text must already fail in Parse.
 */
#include "devserver/selector.h"

#include <gtest/gtest.h>

namespace trelvix::devserver {
namespace {

using nlohmann::json;

// Clauses joined by commas must all hold: with these labels app=web,tier=front matches, and
// app=web,tier=back does not, as one clause fails.
TEST(LabelSelectorTest, MatchesTable) {
  const json labels = {{"app", "web"}, {"tier", "front"}, {"team", "a"}};
  struct Case {
    const char* selector;
    bool want;
  } cases[] = {
      {"", true},
      {"app=web", true},
      {"app==web", true},
      {"app=db", false},
      {"app!=db", true},
      {"app!=web", false},
      {"missing!=x", true},  // != also selects objects without the label
      {"app=web,tier=front", true},
      {"app=web,tier=back", false},
      {"tier in (front,back)", true},
      {"tier in (back)", false},
      {"tier notin (back)", true},
      {"missing notin (back)", true},
      {"team", true},
      {"missing", false},
      {"!missing", true},
      {"!team", false},
      {" app = web , team in ( a , b ) ", true},
  };
  for (const auto& c : cases) {
    auto s = LabelSelector::Parse(c.selector);
    ASSERT_TRUE(s) << c.selector << ": " << s.error().What();
    EXPECT_EQ(s->Matches(labels), c.want) << c.selector;
  }
}

TEST(LabelSelectorTest, NoLabelsAtAll) {
  auto s = LabelSelector::Parse("app=web");
  ASSERT_TRUE(s);
  // A default json() is null, not an empty object, and must count as having no labels at all.
  EXPECT_FALSE(s->Matches(json()));
  auto none = LabelSelector::Parse("!app");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Matches(json()));
}

// An empty text is valid, but an empty clause is not, so a lone comma and a trailing comma are
// refused.
TEST(LabelSelectorTest, RejectsMalformed) {
  for (const char* bad : {"app in web", "a b=c", "=x", "app in (a", ",", "app=web,"}) {
    EXPECT_FALSE(LabelSelector::Parse(bad)) << bad;
  }
}

TEST(FieldSelectorTest, NameAndNamespace) {
  const json object = {{"metadata", {{"name", "w1"}, {"namespace", "ns1"}}}};
  struct Case {
    const char* selector;
    bool want;
  } cases[] = {
      {"metadata.name=w1", true},
      {"metadata.name==w1", true},
      {"metadata.name=w2", false},
      {"metadata.name!=w2", true},
      {"metadata.namespace=ns1,metadata.name=w1", true},
      {"metadata.namespace=ns2", false},
  };
  for (const auto& c : cases) {
    auto s = FieldSelector::Parse(c.selector);
    ASSERT_TRUE(s) << c.selector;
    EXPECT_EQ(s->Matches(object), c.want) << c.selector;
  }
}

TEST(FieldSelectorTest, UnsupportedFieldsAndOperators) {
  auto spec = FieldSelector::Parse("spec.size=3");
  ASSERT_FALSE(spec);
  EXPECT_EQ(spec.error().What(), "field label not supported: spec.size");
  // The field is supported here, so these two fail on their form: sets and bare existence are for
  // labels only.
  EXPECT_FALSE(FieldSelector::Parse("metadata.name in (a)"));
  EXPECT_FALSE(FieldSelector::Parse("metadata.name"));
}

}  // namespace
}  // namespace trelvix::devserver
