/*
 * Exercises the registration path from NewWebhookManagedBy through For and Complete, then reads
 * the records back per manager. Records outlive a test body because they are held outside the
 * builder, so each test takes its own manager slot and ends by forgetting it.
 */
#include "platform/kube/runtime/webhook.h"

#include <gtest/gtest.h>

namespace trelvix::kube::runtime {
namespace {

struct Validated : Validator {
  Status ValidateCreate() override { return {}; }
  Status ValidateUpdate(const kube::RuntimeObject*) override { return {}; }
  Status ValidateDelete() override { return {}; }
};
struct Defaulted : Defaulter {
  void Default() override {}
};
struct Plain {};

// The builder only uses the manager as an identity; any distinct address serves.
Manager& FakeManager(int i) {
  // Static storage keeps each slot's address fixed and distinct for the whole run. Valid indices
  // are 0 to 3, and a test that needs a clean manager should take an index no other test uses.
  struct alignas(64) Slot {
    char bytes[64];
  };
  static Slot slots[4];
  return *reinterpret_cast<Manager*>(&slots[i]);
}

TEST(WebhookBuilderTest, RecordsRegistrationsPerManagerInOrder) {
  Manager& a = FakeManager(0);
  Manager& b = FakeManager(1);
  ASSERT_TRUE(NewWebhookManagedBy(a).For<Validated>().Complete());
  ASSERT_TRUE(NewWebhookManagedBy(a).For<Defaulted>().Complete());

  auto got = RegisteredWebhooks(a);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, std::type_index(typeid(Validated)));
  EXPECT_TRUE(got[0].validating);
  EXPECT_FALSE(got[0].defaulting);
  EXPECT_EQ(got[1].type, std::type_index(typeid(Defaulted)));
  EXPECT_TRUE(got[1].defaulting);
  EXPECT_TRUE(RegisteredWebhooks(b).empty());

  ForgetWebhooks(a);
  EXPECT_TRUE(RegisteredWebhooks(a).empty());
}

TEST(WebhookBuilderTest, Refusals) {
  Manager& m = FakeManager(2);
  auto no_kind = WebhookBuilder(m).Complete();
  ASSERT_FALSE(no_kind);
  EXPECT_EQ(no_kind.error().What(), "webhook builder: no kind given, call For first");

  auto no_hooks = NewWebhookManagedBy(m).For<Plain>().Complete();
  ASSERT_FALSE(no_hooks);
  EXPECT_NE(no_hooks.error().What().find("offers neither"), std::string::npos);

  // The refused attempts above left no record, so this first success and the refused repeat after
  // it give a size of 1.
  ASSERT_TRUE(NewWebhookManagedBy(m).For<Validated>().Complete());
  auto twice = NewWebhookManagedBy(m).For<Validated>().Complete();
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().What().find("already registered"), std::string::npos);
  EXPECT_EQ(RegisteredWebhooks(m).size(), 1u);
  ForgetWebhooks(m);
}

}  // namespace
}  // namespace trelvix::kube::runtime
