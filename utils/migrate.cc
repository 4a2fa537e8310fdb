#include "utils/migrate.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace trelvix::utils {

namespace sv1 = apis::service::v1;
using proto::Box;

const Error& ErrMigrate() {
  static const Error err = Error::Sentinel("migrate");
  return err;
}

Result<sv1::NodePredefinition> migrateNDef(const sv1::NodeDefinition& node) {
  sv1::NodePredefinition preset;
  for (const Box<sv1::AssignedFlag>& f : node.GetFlags()) {
    if (!f) continue;  // a null flag carries nothing to migrate
    const std::string& from = f->Flag.From;
    if (!from.empty() && from != "value") {
      return std::unexpected(Error::Wrap(
          fmt::format("cannot {} flag {} from specific node definition, please update definition",
                      ErrMigrate().What(), f->Flag.Key),
          ErrMigrate()));
    }
    sv1::KeyValue& kv = preset.Flags.emplace_back().emplace();
    kv.Key = f->Flag.Key;
    kv.Value = f->Flag.Value;
  }
  preset.Limits = node.GetLimits();
  return preset;
}

Status MigrateSpecificToSetupFields(sv1::DefinitionSpec* spec) {
  if (spec == nullptr) return {};
  // Every preset is made before anything changes: a failure part-way must not leave a spec
  // whose legacy part is gone for some clusters and kept for others, which a second run
  // would then accept while the nodes it never converted were lost.
  struct Plan {
    std::vector<Box<sv1::NodePredefinition>> initial;
    Box<sv1::NodePredefinition> additional;
  };
  std::vector<std::optional<Plan>> plans;
  for (const Box<sv1::ClusterDefinition>& cluster : spec->Clusters) {
    std::optional<Plan>& plan = plans.emplace_back();
    if (!cluster || !cluster->Sizing) continue;
    const sv1::ClusterSizing& sizing = *cluster->Sizing;
    if (sizing.Setup || !sizing.Specific) continue;
    plan.emplace();
    const sv1::SpecificSizingDefinition& specific = *sizing.Specific;
    for (const Box<sv1::NodeDefinition>& node : specific.Initial) {
      // A null legacy node has no name and nothing to convert.
      if (!node || node->GetName() == "*") continue;
      auto preset = migrateNDef(*node);
      if (!preset) return std::unexpected(preset.error());
      plan->initial.emplace_back(std::move(*preset));
    }
    if (specific.Additional) {
      auto preset = migrateNDef(*specific.Additional);
      if (!preset) return std::unexpected(preset.error());
      plan->additional = Box<sv1::NodePredefinition>(std::move(*preset));
    }
  }
  for (std::size_t i = 0; i < plans.size(); ++i) {
    Box<sv1::ClusterDefinition>& cluster = spec->Clusters[i];
    if (!cluster || !cluster->Sizing) continue;
    sv1::ClusterSizing& sizing = *cluster->Sizing;
    if (plans[i]) {
      sv1::SetupPredefinition& setup = sizing.Setup.Ensure();
      for (auto& preset : plans[i]->initial) setup.Initial.push_back(std::move(preset));
      if (plans[i]->additional) {
        setup.Additional = std::move(plans[i]->additional);
        cluster->Nodes = sizing.Specific->Additional;
      }
    }
    sizing.Specific = nullptr;
  }
  return {};
}

}  // namespace trelvix::utils
