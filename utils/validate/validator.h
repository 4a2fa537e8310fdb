#pragma once

// The validator that the Definition kind's admission hooks call, and the start-up that
// registers it with the service API package.

#include "apis/service/v1/definition.pb.h"
#include "apis/service/v1/definition_webhook.h"

namespace trelvix::validate {

// Creates and updates run the rule set in partial mode at ".spec"; deletions are admitted.
// Keeps no state.
class DefinitionValidator : public apis::service::v1::DefinitionValidator {
 public:
  Status Create(apis::service::v1::Definition* definition) const override;
  Status Delete(apis::service::v1::Definition* definition) const override;
  Status Update(apis::service::v1::Definition* definition,
                const kube::RuntimeObject* old) const override;
};

// Stores the package's validator in RegisteredDefinitionValidator. Called once at start-up,
// after the service API package's Init and before anything can admit a definition.
void Init();

}  // namespace trelvix::validate
