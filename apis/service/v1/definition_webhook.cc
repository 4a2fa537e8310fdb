/*
 * Every hook checks the switch first and the pointer second, so with validation off the answer is
 * success even if nothing is registered. With validation on, an empty pointer becomes an error
 * instead of a silent pass. Otherwise the validator's own status is returned unchanged, and a null
 * definition is passed on to it unchecked.
 */
#include "apis/service/v1/definition_webhook.h"

#include <fmt/format.h>

#include "apis/service/v1/definition.pb.h"

namespace trelvix::apis::service::v1 {

bool ValidationEnabled = false;
const DefinitionValidator* RegisteredDefinitionValidator = nullptr;

const Error& ErrNoValidatorRegistered() {
  static const Error e = Error::Sentinel("no validator registered");
  return e;
}

namespace {

// The text reads "validation is enabled but no validator registered", and the sentinel goes in as
// the wrapped cause.
std::unexpected<Error> NoValidator() {
  return std::unexpected(
      Error::Wrap(fmt::format("validation is enabled but {}", ErrNoValidatorRegistered().What()),
                  ErrNoValidatorRegistered()));
}

}  // namespace

Status ValidateDefinitionCreate(Definition* definition) {
  if (!ValidationEnabled) return {};
  if (RegisteredDefinitionValidator == nullptr) return NoValidator();
  return RegisteredDefinitionValidator->Create(definition);
}

Status ValidateDefinitionUpdate(Definition* definition, const kube::RuntimeObject* old) {
  if (!ValidationEnabled) return {};
  if (RegisteredDefinitionValidator == nullptr) return NoValidator();
  return RegisteredDefinitionValidator->Update(definition, old);
}

Status ValidateDefinitionDelete(Definition* definition) {
  if (!ValidationEnabled) return {};
  if (RegisteredDefinitionValidator == nullptr) return NoValidator();
  return RegisteredDefinitionValidator->Delete(definition);
}

}  // namespace trelvix::apis::service::v1
