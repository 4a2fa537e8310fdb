/*
 * Connects the Definition admission hooks to the rule set: create and update share one check,
 * delete passes, and Init publishes the single validator.
 */
#include "utils/validate/validator.h"

#include "utils/validate/definition.h"

namespace trelvix::validate {

Status DefinitionValidator::Create(apis::service::v1::Definition* definition) const {
  sv1::DefinitionSpec* spec = definition != nullptr ? definition->Spec.get() : nullptr;
  return DefinitionSpec(spec, Path{"spec"}, true);
}

Status DefinitionValidator::Delete(apis::service::v1::Definition* /*definition*/) const {
  return {};
}

Status DefinitionValidator::Update(apis::service::v1::Definition* definition,
                                   const kube::RuntimeObject* /*old*/) const {
  return Create(definition);
}

void Init() {
  // Static because the slot keeps a bare pointer, which must outlive this call.
  static const DefinitionValidator validator;
  apis::service::v1::RegisteredDefinitionValidator = &validator;
}

}  // namespace trelvix::validate
