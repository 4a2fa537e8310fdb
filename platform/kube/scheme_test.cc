/*
 * Exercises a Scheme directly and through SchemeBuilder: kinds are registered under a group
 * version, looked up by name or by C++ type, and refused when they conflict. Tests that register
 * kinds work on a local Scheme, so nothing carries over from one test to the next. The builder
 * tests check that steps run in order, stop at the first error and can be replayed on a fresh
 * Scheme.
 */
#include "platform/kube/scheme.h"

#include <gtest/gtest.h>

#include "platform/kube/common_types.h"
#include "platform/kube/scheme_builder.h"
#include "testdata/fake_kinds.h"

namespace trelvix::kube {
namespace {

using testkinds::Widget;
using testkinds::WidgetList;

// The two differ only in the group, so a lookup under the wrong one shows that the group is part
// of the key.
const GroupVersion kGV{"example.io", "v1"};
const GroupVersion kServiceGV{"service.example.io", "v1"};

TEST(SchemeTest, KindNamesComeFromTypeNames) {
  EXPECT_EQ(KindNameOf<Widget>(), "Widget");
  EXPECT_EQ(KindNameOf<WidgetList>(), "WidgetList");
  // A kind name need not equal the C++ type name: InternalEvent reports "WatchEvent", which the
  // common types are also looked up by under "__internal".
  EXPECT_EQ(KindNameOf<common::InternalEvent>(), "WatchEvent");
}

TEST(SchemeTest, KindsUnderTheirGroupVersionOnly) {
  Scheme s;
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument in two.
  ASSERT_TRUE((s.AddKnownTypes<Widget, WidgetList>(kServiceGV)).has_value());
  EXPECT_TRUE(s.Recognizes(kServiceGV.WithKind("Widget")));
  EXPECT_TRUE(s.Recognizes(kServiceGV.WithKind("WidgetList")));
  EXPECT_FALSE(s.Recognizes(kGV.WithKind("Widget")));
  EXPECT_FALSE(s.New(kGV.WithKind("Widget")).has_value());
  EXPECT_EQ(s.New(kGV.WithKind("Widget")).error().What(),
            "no kind \"Widget\" is registered for version \"example.io/v1\"");

  auto obj = s.New(kServiceGV.WithKind("Widget"));
  ASSERT_TRUE(obj.has_value());
  // New hands back a pointer to a base type, so the cast is what proves that a Widget was built.
  EXPECT_NE(dynamic_cast<Widget*>(obj->get()), nullptr);

  auto kinds = s.KindsFor<Widget>();
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(*kinds, (std::vector<GroupVersionKind>{kServiceGV.WithKind("Widget")}));
  Widget w;
  // Lookup by object must agree with lookup by static type.
  EXPECT_EQ(*s.ObjectKinds(w), *kinds);
}

TEST(SchemeTest, ZeroOneOrSeveralKinds) {
  Scheme s;
  auto none = s.KindsFor<Widget>();
  // A type with no registration is an error, not an empty list.
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().What().find("no kind is registered for the type"), std::string::npos);
  ASSERT_TRUE(s.AddKnownTypes<Widget>(kGV).has_value());
  ASSERT_TRUE(s.AddKnownTypes<Widget>(kServiceGV).has_value());
  // One type may be registered under several group versions, and each adds a kind.
  EXPECT_EQ(s.KindsFor<Widget>()->size(), 2u);
  // Registering the same type under the same kind again changes nothing.
  ASSERT_TRUE(s.AddKnownTypes<Widget>(kGV).has_value());
  EXPECT_EQ(s.KindsFor<Widget>()->size(), 2u);
}

TEST(SchemeTest, DoubleRegistrationOfDifferentTypesFails) {
  Scheme s;
  ASSERT_TRUE(s.AddKnownTypes<Widget>(kGV).has_value());
  // This type has the same kind name as the first Widget but is a different C++ type, so it claims
  // a group, version and kind already taken.
  auto st = s.AddKnownTypes<testkinds::other::Widget>(kGV);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(),
            "Double registration of different types for example.io/v1, Kind=Widget: "
            "old=trelvix::kube::testkinds::Widget, new=trelvix::kube::testkinds::other::Widget");
  // The first registration stands.
  EXPECT_NE(dynamic_cast<Widget*>(s.New(kGV.WithKind("Widget"))->get()), nullptr);
  // An empty version or an empty kind name is refused.
  EXPECT_FALSE(s.AddKnownTypeWithName<Widget>({"g", "", "Widget"}).has_value());
  EXPECT_FALSE(s.AddKnownTypeWithName<Widget>({"g", "v1", ""}).has_value());
}

TEST(SchemeTest, CommonTypes) {
  Scheme s;
  ASSERT_TRUE(AddCommonTypes(s, kGV).has_value());
  ASSERT_TRUE(AddCommonTypes(s, kServiceGV).has_value());
  for (const char* kind : {"WatchEvent", "ListOptions", "GetOptions", "DeleteOptions",
                           "CreateOptions", "UpdateOptions", "PatchOptions"}) {
    EXPECT_TRUE(s.Recognizes(kGV.WithKind(kind))) << kind;
    EXPECT_TRUE(s.Recognizes(kServiceGV.WithKind(kind))) << kind;
  }
  // AddCommonTypes was called with "v1" only, yet it also registers the event kind under the
  // group's "__internal" version.
  EXPECT_TRUE(s.Recognizes({"example.io", "__internal", "WatchEvent"}));
  // Unversioned types are found under any version and report their one kind.
  EXPECT_TRUE(s.Recognizes({"other.io", "v9", "Status"}));
  EXPECT_TRUE(s.IsUnversioned(typeid(common::Status)));
  EXPECT_EQ(*s.KindsFor<common::Status>(), (std::vector<GroupVersionKind>{{"", "v1", "Status"}}));
  // Two AddCommonTypes calls give ListOptions one kind per group version, while Status above still
  // has its single kind with an empty group.
  EXPECT_EQ(s.KindsFor<common::ListOptions>()->size(), 2u);
}

TEST(SchemeBuilderTest, AppliesStepsInOrderAndStopsAtFirstError) {
  SchemeBuilder b(kGV);
  std::vector<int> ran;
  // The steps record their number through a reference to ran, so its contents show both the order
  // and where the run stopped.
  b.Register([&](Scheme&) -> trelvix::Status {
    ran.push_back(1);
    return {};
  });
  b.Register([&](Scheme&) -> trelvix::Status {
    ran.push_back(2);
    return Fail("step two failed");
  });
  b.Register([&](Scheme&) -> trelvix::Status {
    ran.push_back(3);
    return {};
  });
  Scheme s;
  auto st = b.AddToScheme(s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "step two failed");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  // A builder without steps succeeds, because its loop has nothing to run.
  EXPECT_TRUE(SchemeBuilder(kGV).AddToScheme(s).has_value());
}

TEST(SchemeBuilderTest, KindStepsRegisterKindsAndCommonTypesOnAnyScheme) {
  SchemeBuilder b(kServiceGV);
  b.RegisterKinds<Widget, WidgetList>();
  // The kinds and the common types share one step, so two types still count as 1.
  EXPECT_EQ(b.StepCount(), 1u);
  // A step receives its Scheme as an argument and keeps none, so the same builder can fill a new
  // one each round.
  for (int i = 0; i < 2; ++i) {
    Scheme s;
    ASSERT_TRUE(b.AddToScheme(s).has_value());
    EXPECT_TRUE(s.Recognizes(kServiceGV.WithKind("Widget")));
    EXPECT_TRUE(s.Recognizes(kServiceGV.WithKind("WidgetList")));
    // ListOptions was not passed to RegisterKinds; it comes from the AddCommonTypes call at the
    // end of the step.
    EXPECT_TRUE(s.Recognizes(kServiceGV.WithKind("ListOptions")));
    EXPECT_FALSE(s.Recognizes(kGV.WithKind("Widget")));
    auto names = s.KnownTypes(kServiceGV);
    EXPECT_TRUE(names.contains("Widget"));
  }
}

TEST(SchemeBuilderTest, ConflictingPackagesFailOnOneScheme) {
  SchemeBuilder a(kGV), b(kGV);
  a.RegisterKinds<Widget>();
  b.RegisterKinds<testkinds::other::Widget>();
  Scheme s;
  ASSERT_TRUE(a.AddToScheme(s).has_value());
  // The name Widget under kGV already belongs to the other type, so AddKnownTypes fails and the
  // step returns before it adds the common types.
  EXPECT_FALSE(b.AddToScheme(s).has_value());
}

}  // namespace
}  // namespace trelvix::kube
