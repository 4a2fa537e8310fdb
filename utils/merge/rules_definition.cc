#include "apis/service/v1/definition.pb.h"
#include "utils/merge/rules.h"

namespace trelvix::utils::merge {
namespace {

namespace sv1 = apis::service::v1;

template <class T>
using BoxList = proto::List<proto::Box<T>>;

// The From list of a declared setting is replaced whole by a present source list. Its C++
// type is the one of every list of texts, so the rule hangs on the record that holds it.
Status mergeSettingDefinition(const reflect::Type& t, void* target, const void* source,
                              const Options& o) {
  if (auto r = mergeStruct(t, target, source, o); !r) return r;
  const auto& from = reflect::TypeOf<proto::List<proto::Text>>();
  return replaceNonEmpty(from, &static_cast<sv1::SettingDefinition*>(target)->From,
                         &static_cast<const sv1::SettingDefinition*>(source)->From, o);
}

}  // namespace

// Lists of the definition model.
void InstallDefinitionRules(Options& o) {
  o.SetTypeMergeFunc<BoxList<sv1::ClusterDefinition>>(mergeSliceByField{"Name"}.Func());
  o.SetTypeMergeFunc<BoxList<sv1::NodePredefinition>>(mergeSliceByIndex{}.Func());
  o.SetTypeMergeFunc<BoxList<sv1::EndpointDefinition>>(mergeSliceByField{"Name"}.Func());
  // EndpointAssignment has no Name: merging two present lists of it is an error.
  o.SetTypeMergeFunc<BoxList<sv1::EndpointAssignment>>(mergeSliceByField{"Name"}.Func());
  o.SetTypeMergeFunc<BoxList<sv1::SettingDefinition>>(mergeSliceByField{"Name"}.Func());
  o.SetTypeMergeFunc<BoxList<sv1::SettingOverride>>(mergeSliceByField{"Name"}.Func());
  o.SetTypeMergeFunc<sv1::SettingDefinition>(mergeSettingDefinition);
}

}  // namespace trelvix::utils::merge
