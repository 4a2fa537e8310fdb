#pragma once

// The service package's registration: its group version, scheme builder and AddToScheme,
// and the explicit start-up that fills them (see Init).

#include <string_view>

#include "platform/base/error.h"
#include "platform/kube/group_version.h"
#include "platform/kube/scheme.h"
#include "platform/kube/scheme_builder.h"

namespace trelvix::apis::service::v1 {

// The service API group: the resource API group with "service." in front.
inline constexpr std::string_view kGroupName = "service.orvel.corvane.io";
inline constexpr std::string_view kVersion = "v1";

// {kGroupName, "v1"}; exists before Init runs.
const kube::GroupVersion& SchemeGroupVersion();

// Holds a copy of SchemeGroupVersion and, after Init, one step per kind in file-name order.
kube::SchemeBuilder& SchemeBuilder();

// Adds the package's kinds and list kinds (with the platform's common types) under
// SchemeGroupVersion. Bound to the builder by Init.
Status AddToScheme(kube::Scheme& scheme);

// Initialises the package once: the error values of every proto file (in file-name
// order), then per file in file-name order its messages and map entries, its descriptor
// and its kind step. Called from the process's single initialisation point, before the
// Divoz package's Init.
void Init();

}  // namespace trelvix::apis::service::v1
