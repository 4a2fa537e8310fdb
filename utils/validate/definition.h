#pragma once

// The rule set of a service definition, from its top-level record down to clusters and endpoints.
// DefinitionSpec is the entry point: it migrates the legacy node sizing first, then checks
// everything and returns every failure, in the order the checks run.

#include "apis/service/v1/common.pb.h"
#include "apis/service/v1/definition.pb.h"
#include "platform/base/error.h"
#include "utils/validate/path.h"

namespace trelvix::validate {

namespace sv1 = ::trelvix::apis::service::v1;

// `spec` may be null (".spec: is required" at `path`). Changes the record in place through the
// migration; a failed migration's error is returned alone and unchanged. A `spec` with
// OnlyInclude is always checked in partial mode.
Status DefinitionSpec(sv1::DefinitionSpec* spec, const Path& path, bool partial);

Status RunDependency(const sv1::RunDependency& dependency, const Path& path, bool partial);
Status DefinitionReference(const sv1::DefinitionReference& reference, const Path& path,
                           bool partial, bool name_optional);
Status SettingOverride(const sv1::SettingOverride& override, const Path& path, bool partial);
Status ClusterDefinition(const sv1::ClusterDefinition& cluster, const Path& path, bool partial);
Status ClusterSizing(const sv1::ClusterSizing& sizing, const Path& path, bool partial);
Status SetupPredefinition(const sv1::SetupPredefinition& setup, const Path& path, bool partial);
Status NodePredefinition(const sv1::NodePredefinition& preset, const Path& path, bool partial);
Status TopologyQuery(const sv1::TopologyQuery& query, const Path& path, bool partial);
Status EndpointDefinition(const sv1::EndpointDefinition& endpoint, const Path& path, bool partial);
Status EndpointAssignment(const sv1::EndpointAssignment& assignment, const Path& path,
                          bool partial);

}  // namespace trelvix::validate
