#pragma once

// The lower layer of the definition rule set: metadata, declared settings, flag lists,
// key/value lists, limits and pod specs. Each function collects every failure at its path;
// with `partial` off it also runs the completeness checks, after the structural ones.

#include "apis/service/v1/common.pb.h"
#include "apis/service/v1/definition.pb.h"
#include "platform/base/error.h"
#include "platform/kube/core/core.pb.h"
#include "platform/proto/box.h"
#include "platform/proto/list.h"
#include "utils/validate/path.h"

namespace trelvix::validate {

namespace sv1 = ::trelvix::apis::service::v1;

Status RuntimeDefinitionMeta(const sv1::RuntimeDefinitionMeta& meta, const Path& path,
                             bool partial);
Status DefinitionMeta(const sv1::DefinitionMeta& meta, const Path& path, bool partial);
Status ServiceSetting(const sv1::SettingDefinition& setting, const Path& path, bool partial);
Status PodSpec(const proto::Box<kube::core::v1::PodSpec>& spec, const Path& path, bool partial);
Status Limits(const proto::Box<sv1::Limits>& limits, const Path& path, bool partial);

// The path of each list ends in the list's label with its placeholder ("flags[]").
Status AssignedFlags(const proto::List<proto::Box<sv1::AssignedFlag>>& flags, const Path& path,
                     bool partial);
Status Flags(const std::vector<const sv1::Flag*>& flags, const Path& path, bool partial);
Status KeyValues(const proto::List<proto::Box<sv1::KeyValue>>& list, const Path& path,
                 bool partial);

}  // namespace trelvix::validate
