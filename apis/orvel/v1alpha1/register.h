#pragma once

// The Operation package's registration: its group version, a scheme builder of its own and
// AddToScheme, and the explicit start-up that fills them (see Init). Nothing applies this
// builder to the controller's type registry.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/kube/group_version.h"
#include "platform/kube/scheme.h"
#include "platform/kube/scheme_builder.h"

namespace trelvix::apis::orvel::v1alpha1 {

inline constexpr std::string_view kGroupName = "orvel.corvane.io";
inline constexpr std::string_view kVersion = "v1alpha1";

// Value types of the status records: the system defines no values and compares none.
using OperationPhase = std::string;
using ConditionSatisfied = std::string;

// {kGroupName, "v1alpha1"}; exists before Init runs.
const kube::GroupVersion& SchemeGroupVersion();

// Holds a copy of SchemeGroupVersion and, after Init, the kind step of Operation and
// OperationList.
kube::SchemeBuilder& SchemeBuilder();

// Adds Operation and OperationList (with the platform's common types) under
// SchemeGroupVersion. Fails before Init.
Status AddToScheme(kube::Scheme& scheme);

// Initialises the package once: the error values of operation.proto, its five messages,
// its descriptor, then the kind step. Needs the metadata package's Init first.
void Init();

}  // namespace trelvix::apis::orvel::v1alpha1
