#pragma once

// Rewrites a definition spec's legacy per-node sizing (Specific) into node presets (Setup).

#include "apis/service/v1/definition.pb.h"
#include "platform/base/error.h"

namespace trelvix::utils {

// Wrapped by every error of the migration ("migrate").
const Error& ErrMigrate();

// Migrates every cluster's legacy sizing in place and drops the legacy part. Stops at the
// first node that cannot be migrated; clusters before it stay migrated. Running it twice
// changes nothing more.
Status MigrateSpecificToSetupFields(apis::service::v1::DefinitionSpec* spec);

// The preset made from a legacy node definition: its literal flag values and its limits.
Result<apis::service::v1::NodePredefinition> migrateNDef(
    const apis::service::v1::NodeDefinition& node);

}  // namespace trelvix::utils
