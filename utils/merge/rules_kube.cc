/*
 * Registers a match-by-field rule for each Kubernetes list type that needs one, so that elements
 * with equal keys merge instead of piling up. The rules are only stored in the given Options here;
 * they run later, when the engine meets a list of that exact type.
 */
#include "platform/kube/core/core.pb.h"
#include "platform/kube/meta/generated.pb.h"
#include "utils/merge/rules.h"

namespace trelvix::utils::merge {
namespace {

namespace core = kube::core::v1;
namespace meta = kube::meta::v1;

template <class T>
void ByField(Options& o, const char* field) {
  // The list holds T directly, not boxed, because rules are looked up by exact type. The field
  // name is plain text: a wrong one compiles and only fails once two present lists are merged.
  o.SetTypeMergeFunc<proto::List<T>>(mergeSliceByField{field}.Func());
}

}  // namespace

// Lists of the Kubernetes metadata, pod and service records, matched by their key field.
void InstallKubeRules(Options& o) {
  ByField<meta::LabelSelectorRequirement>(o, "Key");
  ByField<core::Volume>(o, "Name");
  ByField<core::DownwardAPIVolumeFile>(o, "Path");
  ByField<core::Container>(o, "Name");
  ByField<core::VolumeMount>(o, "Name");
  ByField<core::LocalObjectReference>(o, "Name");
  ByField<core::Toleration>(o, "Key");
  // This key is a list, not a text, so two terms pair up only when their whole MatchFields values
  // are equal.
  ByField<core::NodeSelectorTerm>(o, "MatchFields");
  ByField<core::NodeSelectorRequirement>(o, "Key");
  ByField<core::PodAffinityTerm>(o, "LabelSelector");
  ByField<core::WeightedPodAffinityTerm>(o, "PodAffinityTerm");
  ByField<core::HostAlias>(o, "IP");
  ByField<core::EnvVar>(o, "Name");
  ByField<core::ContainerPort>(o, "Name");
  ByField<meta::OwnerReference>(o, "Kind");
  ByField<core::ServicePort>(o, "Name");
}

}  // namespace trelvix::utils::merge
