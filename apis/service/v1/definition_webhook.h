#pragma once

// Admission hooks of the Definition kind. They validate nothing themselves: when validation
// is switched on they hand the object to the validator in RegisteredDefinitionValidator,
// which the validation package fills at start-up (this package does not depend on it).

#include "platform/base/error.h"
#include "platform/kube/runtime/webhook.h"

namespace trelvix::kube {
class RuntimeObject;
}

namespace trelvix::apis::service::v1 {

struct Definition;

// Validates definitions on admission. The definition may be null; the hooks may change it
// (validation migrates legacy sizing in place).
class DefinitionValidator {
 public:
  virtual ~DefinitionValidator() = default;
  virtual Status Create(Definition* definition) const = 0;
  virtual Status Delete(Definition* definition) const = 0;
  virtual Status Update(Definition* definition, const kube::RuntimeObject* old) const = 0;
};

// Off at start; nothing in this process turns it on. Only written before any hook runs.
extern bool ValidationEnabled;

// Filled once during start-up, before any hook runs; null until then.
extern const DefinitionValidator* RegisteredDefinitionValidator;

// "no validator registered"
const Error& ErrNoValidatorRegistered();

// The hooks' bodies; `definition` may be null.
Status ValidateDefinitionCreate(Definition* definition);
Status ValidateDefinitionUpdate(Definition* definition, const kube::RuntimeObject* old);
Status ValidateDefinitionDelete(Definition* definition);

// Mixed into Definition: the framework's validator contract and the webhook registration.
template <class Derived>
struct DefinitionWebhookOps : kube::runtime::Validator {
  Status ValidateCreate() override { return ValidateDefinitionCreate(self()); }
  Status ValidateUpdate(const kube::RuntimeObject* old) override {
    return ValidateDefinitionUpdate(self(), old);
  }
  Status ValidateDelete() override { return ValidateDefinitionDelete(self()); }

  // Registers the kind's validating webhook with the manager; the kind has no defaulting.
  Status SetupWebhookWithManager(kube::runtime::Manager& manager) {
    return kube::runtime::NewWebhookManagedBy(manager).template For<Derived>().Complete();
  }

 private:
  Definition* self() { return static_cast<Derived*>(this); }
};

}  // namespace trelvix::apis::service::v1
