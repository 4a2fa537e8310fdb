/*
 * Routes the three admission hooks through one gate, Admit, which reads the process-wide switch
 * and validator slot on each call. Each hook supplies a lambda that forwards its own arguments.
 * The lambda runs only when the switch is on and the slot is filled.
 */
#include "apis/updatablepod/v1/updatable_pod.h"

#include "apis/updatablepod/v1/validation.h"

namespace trelvix::apis::updatablepod::v1 {

namespace {

// The one rule of the three hooks: admit while validation is off, else ask the validator.
template <class Call>
::trelvix::Status Admit(Call&& call) {
  if (!ValidationEnabled.load()) return {};
  if (const auto& v = RegisteredUpdatablePodValidator) return call(*v);
  // Wrapping the sentinel adds context to the text while Is(ErrNoValidatorRegistered()) still
  // matches, so callers can test for the cause without comparing strings.
  return std::unexpected(
      Error::Wrap("validation is enabled but " + ErrNoValidatorRegistered().What(),
                  ErrNoValidatorRegistered()));
}

}  // namespace

const Error& ErrNoValidatorRegistered() {
  static const Error err = Error::Sentinel("no validator registered");
  return err;
}

::trelvix::Status UpdatablePod::ValidateCreate() {
  return Admit([&](UpdatablePodValidator& v) { return v.ValidateCreate(*this); });
}

::trelvix::Status UpdatablePod::ValidateUpdate(const kube::RuntimeObject* old) {
  return Admit([&](UpdatablePodValidator& v) { return v.ValidateUpdate(*this, old); });
}

::trelvix::Status UpdatablePod::ValidateDelete() {
  return Admit([&](UpdatablePodValidator& v) { return v.ValidateDelete(*this); });
}

::trelvix::Status UpdatablePod::SetupWebhookWithManager(kube::runtime::Manager& manager) {
  return kube::runtime::NewWebhookManagedBy(manager).For<UpdatablePod>().Complete();
}

}  // namespace trelvix::apis::updatablepod::v1
