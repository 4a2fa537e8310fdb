#pragma once

// Rewrites a definition spec's legacy per-node sizing (Specific) into node presets (Setup).

#include "apis/service/v1/definition.pb.h"
#include "platform/base/error.h"

namespace trelvix::utils {

// Wrapped by every error of the migration ("migrate").
const Error& ErrMigrate();

// Migrates every cluster's legacy sizing and drops the legacy part. A node that cannot be
// migrated fails the whole migration and leaves the definition as it was, so running it again
// fails the same way. Running it twice after a success changes nothing more.
Status MigrateSpecificToSetupFields(apis::service::v1::DefinitionSpec* spec);

// The preset made from a legacy node definition: its literal flag values and its limits.
Result<apis::service::v1::NodePredefinition> migrateNDef(
    const apis::service::v1::NodeDefinition& node);

}  // namespace trelvix::utils
