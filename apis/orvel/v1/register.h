#pragma once

// The Divoz package's registration: its group version, scheme builder and AddToScheme, and
// the explicit start-up that fills them (see Init).

#include <string_view>

#include "platform/base/error.h"
#include "platform/kube/group_version.h"
#include "platform/kube/scheme.h"
#include "platform/kube/scheme_builder.h"

namespace trelvix::apis::orvel::v1 {

// The resource API group; the service group and the controller's finalizer build on it.
inline constexpr std::string_view kGroupName = "orvel.corvane.io";
inline constexpr std::string_view kVersion = "v1";

// {kGroupName, "v1"}; exists before Init runs.
const kube::GroupVersion& SchemeGroupVersion();

// Holds a copy of SchemeGroupVersion and, after Init, the kind step of Divoz and DivozList.
kube::SchemeBuilder& SchemeBuilder();

// Adds Divoz and DivozList (with the platform's common types) under SchemeGroupVersion.
// Bound to the builder by Init; called after the service package's AddToScheme.
Status AddToScheme(kube::Scheme& scheme);

// Initialises the package once, after the service package's Init: the error values of
// divoz.proto, its messages and map entries, its descriptor, then the kind step.
void Init();

}  // namespace trelvix::apis::orvel::v1
