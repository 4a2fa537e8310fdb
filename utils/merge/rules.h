#pragma once

// The one configuration of the merge engine for the whole resource model: overwrite and
// ignore-empty on, rules of their own for particular list and map types, a unique-append
// rule for every other list, and an owner-aware rule for maps of owned values.

#include "utils/merge/merge.h"

namespace trelvix::utils::merge {

// The service API group; owned values it owns follow the source of a merge.
inline constexpr std::string_view kServiceGroup = "service.orvel.corvane.io";

// Builds the process-wide options once; call during start-up, before the command line is
// read. Later calls do nothing.
void InitGlobalOptions();

// The process-wide options (built on first use if start-up did not build them).
const Options& GlobalOptions();

// A fresh record with every rule installed (what InitGlobalOptions stores).
Options BuildGlobalOptions();

Status mergeSliceUnique(const reflect::Type& t, void* target, const void* source, const Options& o);
Status replaceNonEmpty(const reflect::Type& t, void* target, const void* source, const Options& o);
Status mergeOwnedValueMap(const reflect::Type& t, void* target, const void* source,
                          const Options& o);

// Rows for the Kubernetes pod, service and metadata lists (defined beside those types).
void InstallKubeRules(Options& o);
// Row for the DNS endpoint lists of the multicluster DNS records (rules_dns.cc).
void InstallDNSRules(Options& o);
// Rows for the lists of the definition model.
void InstallDefinitionRules(Options& o);

}  // namespace trelvix::utils::merge
