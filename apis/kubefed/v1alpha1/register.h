#pragma once

// The multicluster DNS package's registration: its group version, its own scheme builder
// and AddToScheme, which nothing in the controller applies to its type registry.

#include <string_view>

#include "platform/base/error.h"
#include "platform/kube/group_version.h"
#include "platform/kube/scheme.h"
#include "platform/kube/scheme_builder.h"

namespace trelvix::apis::kubefed::v1alpha1 {

// The public group of the federation project's multicluster DNS API.
inline constexpr std::string_view kGroupName = "multiclusterdns.kubefed.io";
inline constexpr std::string_view kVersion = "v1alpha1";

// {kGroupName, kVersion}; exists before Init runs.
const kube::GroupVersion& SchemeGroupVersion();

// Holds a copy of SchemeGroupVersion and, after Init, four kind steps.
kube::SchemeBuilder& SchemeBuilder();

// Adds the four kinds and their list kinds (with the platform's common types) under
// SchemeGroupVersion. Bound to the builder by Init.
Status AddToScheme(kube::Scheme& scheme);

// Initialises the package once: binds AddToScheme, then hands the builder one step each for
// DNSEndpoint, Domain, IngressDNSRecord and ServiceDNSRecord (with their list kinds).
void Init();

}  // namespace trelvix::apis::kubefed::v1alpha1
