/*
 * Checks the pod kind from its admission hooks to its place in a scheme. The hook tests change the
 * process-wide switch and validator slot, so they share a fixture that restores both. The JSON
 * tests compare exact output for small records and then a full decode and encode cycle. The copy
 * tests change a copy and look for the change in the source. The registration test has to call
 * Init before AddToScheme, which fails otherwise.
 */
#include "apis/updatablepod/v1/updatable_pod.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apis/updatablepod/v1/register.h"
#include "apis/updatablepod/v1/validation.h"
#include "platform/base/nlohmann_json.h"
#include "platform/kube/scheme.h"

namespace trelvix::apis::updatablepod::v1 {
namespace {

using proto::Box;

// A failed encode is recorded as a non-fatal failure and yields empty text, so the calling test
// carries on. The error is read only when there is one.
template <class M>
std::string Json(const M& m) {
  auto j = m.MarshalJSON();
  EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().What());
  return j.value_or("");
}

// Records every call; answers with `answer`.
struct RecordingValidator : UpdatablePodValidator {
  // One entry per call, the verb followed by the pod's name, such as "create web-0", so a single
  // comparison checks which hooks arrived, for which pod and in what order.
  std::vector<std::string> calls;
  // Not owned; kept only so that a test can compare the address.
  const kube::RuntimeObject* old_seen = nullptr;
  // A default Status is success, so the validator admits until a test assigns an error.
  Status answer;

  Status ValidateCreate(UpdatablePod& pod) override {
    calls.push_back("create " + pod.ObjectMeta.Name);
    return answer;
  }
  Status ValidateDelete(UpdatablePod& pod) override {
    calls.push_back("delete " + pod.ObjectMeta.Name);
    return answer;
  }
  Status ValidateUpdate(UpdatablePod& pod, const kube::RuntimeObject* old) override {
    calls.push_back("update " + pod.ObjectMeta.Name);
    old_seen = old;
    return answer;
  }
};

// Puts the switch and the slot back to their start-up state after each test.
class UpdatablePodHooks : public ::testing::Test {
 protected:
  // Both are globals that outlive the fixture. Left set, they would carry one test's validator
  // into the next and break the start-up checks in SwitchOffAdmitsEverything.
  void TearDown() override {
    ValidationEnabled = false;
    RegisteredUpdatablePodValidator.reset();
  }
  // Every test gets a new fixture object and so a fresh pod. The name is set because the recorder
  // puts it in each entry.
  UpdatablePod pod_ = [] {
    UpdatablePod p;
    p.ObjectMeta.Name = "web-0";
    return p;
  }();
  UpdatablePod old_;
};

TEST_F(UpdatablePodHooks, SwitchOffAdmitsEverything) {
  EXPECT_FALSE(ValidationEnabled.load());  // the start-up state
  EXPECT_EQ(RegisteredUpdatablePodValidator, nullptr);
  EXPECT_TRUE(pod_.ValidateCreate());
  EXPECT_TRUE(pod_.ValidateUpdate(&old_));
  // A null old object is accepted too, since the hook returns before anything looks at it.
  EXPECT_TRUE(pod_.ValidateUpdate(nullptr));
  EXPECT_TRUE(pod_.ValidateDelete());

  // A validator in the slot is not asked while the switch is off.
  auto v = std::make_shared<RecordingValidator>();
  // The answer is a refusal on purpose: if a hook did ask this validator, its result would turn
  // into an error.
  v->answer = Fail("refused");
  RegisteredUpdatablePodValidator = v;
  EXPECT_TRUE(pod_.ValidateCreate());
  EXPECT_TRUE(pod_.ValidateUpdate(&old_));
  EXPECT_TRUE(pod_.ValidateDelete());
  EXPECT_TRUE(v->calls.empty());
}

TEST_F(UpdatablePodHooks, SwitchOnWithoutValidatorWrapsTheSentinel) {
  ValidationEnabled = true;
  const Status results[] = {pod_.ValidateCreate(), pod_.ValidateUpdate(&old_),
                            pod_.ValidateDelete()};
  // The three hooks share one gate, so the same text and the same cause are expected from each.
  for (const Status& st : results) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), "validation is enabled but no validator registered");
    // The text alone could match by chance; Is shows that the sentinel itself is still in the
    // error.
    EXPECT_TRUE(st.error().Is(ErrNoValidatorRegistered()));
  }
  EXPECT_EQ(ErrNoValidatorRegistered().What(), "no validator registered");
}

TEST_F(UpdatablePodHooks, SwitchOnAsksTheValidator) {
  ValidationEnabled = true;
  auto v = std::make_shared<RecordingValidator>();
  // The slot and v share one object, so the test can read the calls through v and change the
  // answer later without registering again.
  RegisteredUpdatablePodValidator = v;
  EXPECT_TRUE(pod_.ValidateCreate());
  EXPECT_TRUE(pod_.ValidateUpdate(&old_));
  EXPECT_EQ(v->old_seen, &old_);  // the old object exactly as received
  EXPECT_TRUE(pod_.ValidateDelete());
  EXPECT_EQ(v->calls, (std::vector<std::string>{"create web-0", "update web-0", "delete web-0"}));

  const Error refusal("pod refused");
  // From here on the same validator refuses, and the hooks have to pass its error on.
  v->answer = std::unexpected(refusal);
  const Status results[] = {pod_.ValidateCreate(), pod_.ValidateUpdate(&old_),
                            pod_.ValidateDelete()};
  for (const Status& st : results) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), refusal);  // the validator's own error, unchanged
  }
}

TEST_F(UpdatablePodHooks, PodIsAnAdmissionValidator) {
  // Binding to the interface proves the inheritance at compile time, and the call then goes
  // through virtual dispatch.
  kube::runtime::Validator& validator = pod_;
  EXPECT_TRUE(validator.ValidateCreate());

  // The builder only uses the manager as an identity.
  alignas(64) static char storage[64];
  auto& manager = *reinterpret_cast<kube::runtime::Manager*>(storage);
  ASSERT_TRUE(pod_.SetupWebhookWithManager(manager));
  auto hooks = kube::runtime::RegisteredWebhooks(manager);
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0].type, std::type_index(typeid(UpdatablePod)));
  // The pod derives from Validator and declares no defaulting hook, and the entry must show the
  // same.
  EXPECT_TRUE(hooks[0].validating);
  EXPECT_FALSE(hooks[0].defaulting);
  // The builder's refusal comes back unchanged.
  auto twice = pod_.SetupWebhookWithManager(manager);
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().What().find("already registered"), std::string::npos);
  // The storage is static, so its address stays the same if the test is repeated in one process.
  // An entry left behind would make the first setup of the next run fail as already registered.
  kube::runtime::ForgetWebhooks(manager);
}

TEST(UpdatablePodJSON, SpecAndStatusAlwaysWritten) {
  UpdatablePod reason;
  reason.Status.UpodReason = "image updated";
  reason.Status.PodStatus.Phase = "Running";
  UpdatablePodList empty_list;
  // Turns the absent list into a present one with no elements, which separates the last two cases.
  empty_list.Items.Ensure();

  // The expected texts are compared character by character, so key order counts as well as
  // content. The first case shows what is written even when unset: "creationTimestamp" and
  // "containers" as null, and "status" as an empty object.
  const struct {
    const char* name;
    std::string json;
    const char* want;
  } cases[] = {
      {"empty pod", Json(UpdatablePod{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{"containers":null},"status":{}})"},
      {"reason beside the pod status keys", Json(reason),
       R"({"metadata":{"creationTimestamp":null},"spec":{"containers":null},"status":{"phase":"Running","upodreason":"image updated"}})"},
      {"absent items", Json(UpdatablePodList{}), R"({"metadata":{},"items":null})"},
      {"empty items", Json(empty_list), R"({"metadata":{},"items":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.want) << c.name;
}

TEST(UpdatablePodJSON, RealisticPodRoundTrips) {
  // "reason" and "upodreason" both appear under "status" with different values, so a mix-up of the
  // two fields would show.
  const std::string text = R"({
    "apiVersion": "orvel.corvane.io/v1", "kind": "UpdatablePod",
    "metadata": {"name": "web-0", "namespace": "shop", "labels": {"app": "web"},
                 "creationTimestamp": "2024-05-01T10:00:00Z"},
    "spec": {"containers": [{"name": "web", "image": "nginx:1.25",
                             "ports": [{"name": "http", "containerPort": 80}],
                             "resources": {"limits": {"cpu": "500m", "memory": "128Mi"}}}],
             "nodeSelector": {"disk": "ssd"}, "restartPolicy": "Always",
             "terminationGracePeriodSeconds": 30},
    "status": {"phase": "Running", "podIP": "10.1.2.3", "reason": "Scheduled",
               "conditions": [{"type": "Ready", "status": "True", "lastProbeTime": null,
                               "lastTransitionTime": "2024-05-01T10:00:05Z"}],
               "upodreason": "image updated"}})";
  UpdatablePod pod;
  auto st = pod.UnmarshalJSON(text);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(pod.GetName(), "web-0");
  EXPECT_EQ(pod.Spec.GetContainers().size(), 1u);
  EXPECT_EQ(pod.Spec.GetRestartPolicy(), "Always");
  EXPECT_EQ(pod.Status.GetReason(), "Scheduled");  // the pod status's own reason
  EXPECT_EQ(pod.Status.UpodReason, "image updated");

  const std::string again = Json(pod);
  // Both sides are parsed before comparing, because the input's spacing and key order need not
  // match the encoder's. What counts is that no key or value is lost, added or changed.
  EXPECT_EQ(nlohmann::json::parse(again), nlohmann::json::parse(text)) << again;
  UpdatablePod twice;
  ASSERT_TRUE(twice.UnmarshalJSON(again));
  // Decoding the encoder's own output must give an equal pod, which also checks the members
  // through the handwritten equality.
  EXPECT_EQ(twice, pod);

  UpdatablePod bad;
  // "containers" is given as an object where a list is expected. The error has to name the key, so
  // that a user can find the bad field.
  auto err = bad.UnmarshalJSON(R"({"spec":{"containers":{}}})");
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(err.error().What().find("containers"), std::string::npos) << err.error().What();
}

TEST(UpdatablePodCopy, CopiesOwnTheirPodRecords) {
  UpdatablePod src;
  src.ObjectMeta.Name = "web-0";
  // A list and a map are filled because these are the members where a shallow copy could share
  // storage with the source.
  src.Spec.PodSpec.Containers = {kube::core::v1::Container{}};
  src.Spec.PodSpec.Containers[0].Name = "web";
  src.Spec.PodSpec.NodeSelector = {{"disk", "ssd"}};
  src.Status.UpodReason = "image updated";

  Box<UpdatablePod> copy = src.DeepCopy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->Status.UpodReason, "image updated");
  EXPECT_EQ(*copy, src);
  // The copy is changed after the equality check; the source keeping "web" and "ssd" shows that
  // neither container is shared.
  copy->Spec.PodSpec.Containers[0].Name = "changed";
  copy->Spec.PodSpec.NodeSelector["disk"] = "hdd";
  EXPECT_EQ(src.Spec.PodSpec.Containers[0].Name, "web");
  EXPECT_EQ(src.Spec.PodSpec.NodeSelector["disk"], "ssd");

  UpdatablePodStatus into;
  // The target starts with old content, so the comparison fails unless the copy overwrites it.
  into.UpodReason = "stale";
  src.Status.DeepCopyInto(&into);
  EXPECT_EQ(into, src.Status);

  UpdatablePodList list;
  // An absent list must stay absent in the copy, otherwise its JSON would change from null to [].
  EXPECT_TRUE(list.DeepCopy()->Items.IsNil());
  list.ListMeta.RemainingItemCount = 3;
  list.Items = {src};
  auto list_copy = list.DeepCopy();
  EXPECT_EQ(*list_copy, list);
  // The pods inside the list must be separate as well, not only the list that holds them.
  list_copy->Items[0].Status.UpodReason = "other";
  EXPECT_EQ(list.Items[0].Status.UpodReason, "image updated");
}

TEST(UpdatablePodCopy, DeepCopyObject) {
  // The boxes are typed but empty, so each call picks its kind at compile time and returns no
  // object.
  EXPECT_EQ(DeepCopyObject(Box<UpdatablePod>()), nullptr);
  EXPECT_EQ(DeepCopyObject(Box<UpdatablePodList>()), nullptr);
  UpdatablePod pod;
  pod.Status.UpodReason = "r";
  auto obj = DeepCopyObject(Box<UpdatablePod>(pod));
  ASSERT_NE(obj, nullptr);
  // The result is typed as the general object interface; the cast shows that the concrete kind
  // survived the copy.
  auto* typed = dynamic_cast<UpdatablePod*>(obj.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(*typed, pod);
  // The list is a temporary that is gone after this statement, while the returned copy is owned
  // separately and can still be examined.
  auto list_obj = UpdatablePodList{}.DeepCopyObject();
  EXPECT_NE(dynamic_cast<UpdatablePodList*>(list_obj.get()), nullptr);
}

TEST(UpdatablePodRegistration, OneStepUnderTheResourceGroup) {
  // Needed before AddToScheme, and harmless if the package was already initialised in this
  // process.
  Init();
  EXPECT_EQ(SchemeGroupVersion().String(), "orvel.corvane.io/v1");
  // Both kinds are registered by a single call, which counts as one step.
  EXPECT_EQ(SchemeBuilder().StepCount(), 1u);
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  EXPECT_TRUE(scheme.Recognizes(SchemeGroupVersion().WithKind("UpdatablePod")));
  EXPECT_TRUE(scheme.Recognizes(SchemeGroupVersion().WithKind("UpdatablePodList")));
  // Goes beyond recognising the name: the scheme must also be able to create an object, and that
  // object must be the C++ type registered under the kind.
  auto obj = scheme.New(SchemeGroupVersion().WithKind("UpdatablePod"));
  ASSERT_TRUE(obj.has_value());
  EXPECT_NE(dynamic_cast<UpdatablePod*>(obj->get()), nullptr);
}

}  // namespace
}  // namespace trelvix::apis::updatablepod::v1
