/*
 * Checks a service definition from the top down and gathers the failures instead of stopping at
 * the first. DefinitionSpec migrates the legacy sizing, settles the mode and then calls the checks
 * for dependencies, clusters and references, which call those for their nested records. Each level
 * extends the path it was given, so a message names the full place of the failure. The partial
 * flag is passed down unchanged and turns off the completeness rules, while format and uniqueness
 * rules still run. The order of the Add calls is the order of the messages, and the tests compare
 * it exactly.
 */
#include "utils/validate/definition.h"

#include <string>
#include <vector>

#include "apis/service/v1/common_enums.h"
#include "utils/migrate.h"
#include "utils/validate/errors.h"
#include "utils/validate/meta.h"
#include "utils/validate/rules.h"
#include "utils/validate/values.h"

namespace trelvix::validate {

namespace {

// Walks a list of optional records: for entry i, `key_of` names it for the uniqueness check
// at <entry path>.<key> and `check` validates it at its entry path. A null entry is checked
// as an empty record.
template <class T, class KeyOf, class Check>
void EachUnique(Collector& c, const proto::List<proto::Box<T>>& list, const Path& label,
                std::string_view key, KeyOf key_of, Check check) {
  // Names seen so far in this list; a fresh vector per call means that equal names in two
  // different lists do not clash.
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A null entry takes part in the uniqueness check with an empty name, so a null after a
    // nameless entry is reported both as a duplicate of '' and as blank.
    const T& entry = list[i].OrEmpty();
    const Path at = LocalPath(label, i);
    // Uniqueness goes first, so for one entry the "already defined" message precedes those from
    // its own check.
    c.Add(Unique(at + key, seen, key_of(entry)));
    c.Add(check(entry, at));
  }
}

}  // namespace

Status DefinitionSpec(sv1::DefinitionSpec* spec, const Path& path, bool partial) {
  if (spec == nullptr) return InPath(path, proto::Box<sv1::DefinitionSpec>(), NotNil{});
  // Must run before the checks, because ClusterSizing looks at Setup and not at Specific; presets
  // made here are then checked like any others. On failure the error leaves before a Collector
  // exists, so it is not mixed with rule failures.
  if (auto st = utils::MigrateSpecificToSetupFields(spec); !st) return st;
  // Has to come after the null check and before the first use of partial, since the value is
  // handed to the nested checks, including those captured by reference in the lambdas.
  if (spec->OnlyInclude) partial = true;

  Collector c;
  c.Add(RuntimeDefinitionMeta(spec->RuntimeDefinitionMeta, path, partial));
  c.Add(InPath(path + "name", spec->GetName(), Required{}));
  // An empty version is reported as blank and not also as a bad semantic version.
  c.Add(InPath(path + "version", spec->Version, Required{}, Semver{}));
  const Path deps = path + "dependencies";
  // The map key becomes a path segment, as in .spec.dependencies.pg, and needs no uniqueness check
  // because a map holds a key once.
  for (const auto& [name, dep] : spec->Dependencies)
    c.Add(RunDependency(dep, deps + name, partial));
  EachUnique(
      c, spec->Clusters, path + "clusters[]", "name", [](const auto& cl) { return cl.GetName(); },
      [&](const auto& cl, const Path& at) { return ClusterDefinition(cl, at, partial); });
  // Both lists follow the same rules, with extends first, which fixes the order of their messages.
  for (const char* key : {"extends[]", "includes[]"}) {
    const auto& refs = std::string_view(key) == "extends[]" ? spec->Extends : spec->Includes;
    EachUnique(
        c, refs, path + key, "name", [](const auto& r) { return r.Name; },
        [&](const auto& r, const Path& at) { return DefinitionReference(r, at, partial, false); });
  }
  // OnlyInclude has already forced partial mode, so the same check in the block below cannot run
  // as well and report the failure twice.
  if (spec->OnlyInclude) c.Add(InPath(path + "extends[]", spec->Extends, Empty{}));
  if (!partial) {
    // A complete definition needs at least one cluster and may no longer refer to others through
    // extends or includes.
    c.Add(InPath(path + "clusters[]", spec->Clusters, Required{}));
    c.Add(InPath(path + "extends[]", spec->Extends, Empty{}));
    c.Add(InPath(path + "includes[]", spec->Includes, Empty{}));
  }
  return c.Result();
}

Status RunDependency(const sv1::RunDependency& dependency, const Path& path, bool partial) {
  Collector c;
  // The reference's name is optional here, because a dependency is already named by its key in the
  // map.
  c.Add(DefinitionReference(dependency.DefinitionReference, path, partial, true));
  EachUnique(
      c, dependency.Settings, path + "settings[]", "name", [](const auto& s) { return s.Name; },
      [&](const auto& s, const Path& at) { return SettingOverride(s, at, partial); });
  return c.Result();
}

Status DefinitionReference(const sv1::DefinitionReference& reference, const Path& path,
                           bool /*partial*/, bool name_optional) {
  // With an optional name there is nothing left to check, so an empty dependency record passes.
  if (name_optional) return {};
  return InPath(path + "name", reference.Name, Required{});
}

Status SettingOverride(const sv1::SettingOverride& override, const Path& path, bool partial) {
  Collector c;
  c.Add(InPath(path + "name", override.Name, Required{}));
  // Runs in both modes and accepts an empty source; a missing one is reported by the Required
  // check below, in complete mode.
  c.Add(InPath(path + "from", override.From, InDependencySettingFrom()));
  if (!partial) {
    c.Add(InPath(path + "from", override.From, Required{}));
    // The source decides which field must be filled: "value" without a value fails here, "setting"
    // without a setting fails on the next line, and the other field is not looked at.
    c.Add(InPath(path + "value", override.Value, RequiredWhen{override.From == "value"}));
    c.Add(InPath(path + "setting", override.Setting, RequiredWhen{override.From == "setting"}));
  }
  return c.Result();
}

Status ClusterDefinition(const sv1::ClusterDefinition& cluster, const Path& path, bool partial) {
  Collector c;
  c.Add(RuntimeDefinitionMeta(cluster.RuntimeDefinitionMeta, path, partial));
  // An absent sizing is skipped here and reported at the end in complete mode, so it gives one
  // message and not a series about its fields.
  if (cluster.Sizing) c.Add(ClusterSizing(*cluster.Sizing, path + "sizing", partial));
  EachUnique(
      c, cluster.TopologyQueries, path + "topologyqueries[]", "name",
      [](const auto& q) { return q.Name; },
      [&](const auto& q, const Path& at) { return TopologyQuery(q, at, partial); });
  EachUnique(
      c, cluster.Provides, path + "provides[]", "name", [](const auto& e) { return e.GetName(); },
      [&](const auto& e, const Path& at) { return EndpointDefinition(e, at, partial); });
  // One consumed endpoint per dependency.
  EachUnique(
      c, cluster.Consumes, path + "consumes[]", "dependency",
      [](const auto& a) { return a.Dependency; },
      [&](const auto& a, const Path& at) { return EndpointAssignment(a, at, partial); });
  // These come last, so a cluster's missing name or sizing is listed after the failures of its
  // nested records.
  if (!partial) {
    c.Add(InPath(path + "name", cluster.GetName(), Required{}));
    c.Add(InPath(path + "sizing", cluster.Sizing, Required{}));
  }
  return c.Result();
}

Status ClusterSizing(const sv1::ClusterSizing& sizing, const Path& path, bool partial) {
  Collector c;
  if (sizing.Setup) c.Add(SetupPredefinition(*sizing.Setup, path + "setup", partial));
  if (!partial) {
    const auto& r = sizing.SizingRange;
    c.Add(InPath(path + "initial", r.Initial, Required{}));
    // Increment is held to NotNil and not Required, so 0 is accepted here while a 0 in the other
    // three counts as blank. Minimum and maximum are not compared: 5 and 2 pass.
    c.Add(InPath(path + "increment", r.Increment, NotNil{}));
    c.Add(InPath(path + "minimum", r.Minimum, Required{}));
    c.Add(InPath(path + "maximum", r.Maximum, Required{}));
  }
  return c.Result();
}

Status SetupPredefinition(const sv1::SetupPredefinition& setup, const Path& path, bool partial) {
  Collector c;
  const Path initial = path + "initial[]";
  for (std::size_t i = 0; i < setup.Initial.size(); ++i) {
    // A null preset is checked as an empty record, which keeps the index in the path equal to its
    // position in the list.
    c.Add(NodePredefinition(setup.Initial[i].OrEmpty(), LocalPath(initial, i), partial));
  }
  if (setup.Additional) c.Add(NodePredefinition(*setup.Additional, path + "additional", partial));
  return c.Result();
}

Status NodePredefinition(const sv1::NodePredefinition& preset, const Path& path, bool partial) {
  Collector c;
  c.Add(KeyValues(preset.Flags, path + "flags[]", partial));
  c.Add(KeyValues(preset.Settings, path + "settings[]", partial));
  // Limits gets the preset's own path without a segment added, unlike the flags and settings
  // above.
  c.Add(Limits(preset.Limits, path, partial));
  return c.Result();
}

Status TopologyQuery(const sv1::TopologyQuery& query, const Path& path, bool partial) {
  Collector c;
  c.Add(InPath(path + "name", query.Name, Required{}));
  c.Add(KeyValues(query.Flags, path + "flags[]", partial));
  c.Add(InPath(path + "format", query.Format, InTopologyFormat()));
  if (!partial) {
    c.Add(InPath(path + "format", query.Format, Required{}));
    // A global query must name its setting through its flags.
    c.Add(InPath(path + "setting", query.Flags,
                 RequiredWhen{query.Scope == sv1::kTopologyScopeGlobal}));
  }
  return c.Result();
}

Status EndpointDefinition(const sv1::EndpointDefinition& endpoint, const Path& path, bool partial) {
  Collector c;
  c.Add(InPath(path + "name", endpoint.GetName(), Required{}));
  c.Add(InPath(path + "network", endpoint.Network, InNetworkMode()));
  c.Add(KeyValues(endpoint.Filter, path + "filter[]", partial));
  if (!partial) {
    c.Add(InPath(path + "network", endpoint.Network, Required{}));
    c.Add(InPath(path + "servicespec", endpoint.ServiceSpec, Required{}));
  }
  return c.Result();
}

Status EndpointAssignment(const sv1::EndpointAssignment& assignment, const Path& path,
                          bool partial) {
  Collector c;
  c.Add(InPath(path + "dependency", assignment.Dependency, Required{}));
  // A partial definition may name a dependency without choosing its endpoint yet; the dependency
  // itself is required in both modes.
  if (!partial) c.Add(InPath(path + "endpoint", assignment.Endpoint, Required{}));
  return c.Result();
}

}  // namespace trelvix::validate
