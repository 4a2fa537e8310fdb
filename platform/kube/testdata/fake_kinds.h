#pragma once

// Small kinds shaped like the generated ones, for tests of the contracts and the registry.

#include <optional>
#include <string>
#include <vector>

#include "platform/kube/meta/generated.pb.h"
#include "platform/kube/object_meta_access.h"
#include "platform/proto/list.h"

namespace trelvix::kube::testkinds {

struct TypeMeta {
  std::string Kind, APIVersion;
};
struct ObjectMeta {
  std::string Name, GenerateName, Namespace, SelfLink, UID, ResourceVersion;
  std::int64_t Generation = 0;
  Time CreationTimestamp;
  std::optional<Time> DeletionTimestamp;
  std::optional<std::int64_t> DeletionGracePeriodSeconds;
  std::optional<std::map<std::string, std::string>> Labels;  // absent differs from empty
  std::map<std::string, std::string> Annotations;
  std::vector<std::string> Finalizers;
  std::string ZZZ_DeprecatedClusterName;
  proto::List<meta::v1::OwnerReference> OwnerReferences;  // absent differs from empty
  std::vector<meta::v1::ManagedFieldsEntry> ManagedFields;
};
struct ListMeta {
  std::string SelfLink, ResourceVersion, Continue;
  std::optional<std::int64_t> RemainingItemCount;
};

struct Widget : ClientObjectImpl<Widget> {
  testkinds::TypeMeta TypeMeta;
  testkinds::ObjectMeta ObjectMeta;
  std::vector<std::string> Parts;
};

struct WidgetList : ListObjectImpl<WidgetList> {
  testkinds::TypeMeta TypeMeta;
  testkinds::ListMeta ListMeta;
  std::optional<std::vector<Widget>> Items;
};

// Same kind name as Widget, in another namespace.
namespace other {
struct Widget : ClientObjectImpl<Widget> {
  testkinds::TypeMeta TypeMeta;
  testkinds::ObjectMeta ObjectMeta;
};
}  // namespace other

}  // namespace trelvix::kube::testkinds
