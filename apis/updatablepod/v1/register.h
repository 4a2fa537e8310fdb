#pragma once

// The updatable pod package's registration: its group version, its own scheme builder and
// AddToScheme, which nothing in the controller applies to its type registry.

#include <string_view>

#include "platform/base/error.h"
#include "platform/kube/group_version.h"
#include "platform/kube/scheme.h"
#include "platform/kube/scheme_builder.h"

namespace trelvix::apis::updatablepod::v1 {

// The resource API group.
inline constexpr std::string_view kGroupName = "orvel.corvane.io";
inline constexpr std::string_view kVersion = "v1";

// {kGroupName, kVersion}; exists before Init runs.
const kube::GroupVersion& SchemeGroupVersion();

// Holds a copy of SchemeGroupVersion and, after Init, the kind step of UpdatablePod.
kube::SchemeBuilder& SchemeBuilder();

// Adds UpdatablePod and UpdatablePodList (with the platform's common types) under
// SchemeGroupVersion. Bound to the builder by Init.
Status AddToScheme(kube::Scheme& scheme);

// Initialises the package once: binds AddToScheme, makes ErrNoValidatorRegistered, then
// hands the builder one step for UpdatablePod and UpdatablePodList.
void Init();

}  // namespace trelvix::apis::updatablepod::v1
