// The Definition kind's admission hooks with the validator of this package.

#include "platform/kube/runtime/webhook.h"

#include <gtest/gtest.h>

#include "apis/service/v1/definition.pb.h"
#include "apis/service/v1/definition_webhook.h"
#include "utils/validate/test_util.h"
#include "utils/validate/validator.h"

namespace trelvix::validate {
namespace {

namespace sv1 = apis::service::v1;
using testing::FromJSON;
using testing::Messages;

// Each test sets the switch and the slot itself and restores them afterwards.
class DefinitionHooksTest : public ::testing::Test {
 protected:
  void TearDown() override {
    sv1::ValidationEnabled = saved_enabled_;
    sv1::RegisteredDefinitionValidator = saved_validator_;
  }
  // `which` picks the hook: 0 is create, 1 is update with a null old object, anything else is
  // delete, so loops over 0 to 2 reach all three.
  static Status Hook(sv1::Definition& d, int which) {
    kube::runtime::Validator& v = d;  // through the framework's contract
    switch (which) {
      case 0:
        return v.ValidateCreate();
      case 1:
        return v.ValidateUpdate(nullptr);
      default:
        return v.ValidateDelete();
    }
  }

 private:
  // Member initializers run when the fixture is constructed, before the test body, so these hold
  // the values from before the test changed them.
  bool saved_enabled_ = sv1::ValidationEnabled;
  const sv1::DefinitionValidator* saved_validator_ = sv1::RegisteredDefinitionValidator;
};

TEST_F(DefinitionHooksTest, SwitchedOffAdmitsEverything) {
  sv1::ValidationEnabled = false;
  sv1::RegisteredDefinitionValidator = nullptr;
  sv1::Definition d;
  for (int which = 0; which < 3; ++which) EXPECT_TRUE(Hook(d, which)) << which;
  // The second round repeats the calls with a validator registered. `d` has no spec, which the
  // create rules would refuse, so passing shows that the switch wins.
  Init();
  for (int which = 0; which < 3; ++which) EXPECT_TRUE(Hook(d, which)) << which;
}

// The definition carries a name and a version, so the refusal comes from the empty slot and not
// from its content. Delete is refused too, although the package's validator would admit it.
TEST_F(DefinitionHooksTest, SwitchedOnWithoutValidatorRefusesEverything) {
  sv1::ValidationEnabled = true;
  sv1::RegisteredDefinitionValidator = nullptr;
  auto d = FromJSON<sv1::Definition>(R"({"spec":{"name":"a","version":"1.0.0"}})");
  for (int which = 0; which < 3; ++which) {
    auto st = Hook(d, which);
    ASSERT_FALSE(st) << which;
    EXPECT_EQ(st.error().What(), "validation is enabled but no validator registered");
    EXPECT_TRUE(st.error().Is(sv1::ErrNoValidatorRegistered()));
  }
}

TEST_F(DefinitionHooksTest, RegisteredValidatorRunsPartialRules) {
  sv1::ValidationEnabled = true;
  Init();
  ASSERT_NE(sv1::RegisteredDefinitionValidator, nullptr);

  sv1::Definition no_spec;
  sv1::Definition old = FromJSON<sv1::Definition>(R"({"spec":{"name":"x","version":"1.0.0"}})");
  auto created = no_spec.ValidateCreate();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().What(), ".spec: is required");
  // The outcome must not depend on the old object: null and a filled definition give the same
  // error, because Update ignores it and runs Create.
  for (const kube::RuntimeObject* o : {static_cast<const kube::RuntimeObject*>(nullptr),
                                       static_cast<const kube::RuntimeObject*>(&old)}) {
    auto updated = no_spec.ValidateUpdate(o);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().What(), ".spec: is required");
  }
  EXPECT_TRUE(no_spec.ValidateDelete());

  // Partial mode: structural messages only, no cluster required.
  auto bad = FromJSON<sv1::Definition>(
      R"({"spec":{"version":"2.0","flags":[{"key":"a","from":"value"}]}})");
  // "2.0" fails because IsSemver needs three numbers. The exact list also shows that the missing
  // name did not stop the later check and that the flag entry adds no message.
  EXPECT_EQ(Messages(bad.ValidateCreate()),
            (std::vector<std::string>{".spec.name: cannot be blank",
                                      ".spec.version: must be a valid semantic version"}));
  EXPECT_TRUE(bad.ValidateDelete());
  auto good = FromJSON<sv1::Definition>(R"({"spec":{"name":"db","version":"1.0.0"}})");
  EXPECT_TRUE(good.ValidateCreate());

  // The null definition a caller may hand the validator directly.
  EXPECT_EQ(Messages(DefinitionValidator().Create(nullptr)),
            (std::vector<std::string>{".spec: is required"}));
}

// Create takes a mutable definition and may rewrite it: here the `Specific` sizing given in the
// JSON is gone after a successful hook, and its one initial entry is found under `Setup`.
TEST_F(DefinitionHooksTest, HookMigratesLegacySizingInPlace) {
  sv1::ValidationEnabled = true;
  Init();
  auto d =
      FromJSON<sv1::Definition>(R"({"spec":{"name":"db","version":"1.0.0","clusters":[{"sizing":{
      "specific":{"initial":[{"name":"n","flags":[{"key":"k","value":1}]}]}}}]}})");
  EXPECT_TRUE(d.ValidateCreate());
  const auto& sizing = *d.Spec->Clusters[0]->Sizing;
  EXPECT_FALSE(sizing.Specific);
  ASSERT_TRUE(sizing.Setup);
  ASSERT_EQ(sizing.Setup->Initial.size(), 1u);
}

TEST(DefinitionWebhookSetupTest, RegistersValidatingWebhookOnly) {
  struct alignas(64) Slot {
    char bytes[64];
  };
  static Slot slot;  // stands in for a manager: the builder only uses its identity
  auto& mgr = *reinterpret_cast<kube::runtime::Manager*>(&slot);
  sv1::Definition d;
  ASSERT_TRUE(d.SetupWebhookWithManager(mgr));
  auto got = kube::runtime::RegisteredWebhooks(mgr);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, std::type_index(typeid(sv1::Definition)));
  EXPECT_TRUE(got[0].validating);
  EXPECT_FALSE(got[0].defaulting);
  // Drops what the setup call recorded for this manager, so a repeated run in the same process
  // again finds exactly one webhook.
  kube::runtime::ForgetWebhooks(mgr);
}

}  // namespace
}  // namespace trelvix::validate
