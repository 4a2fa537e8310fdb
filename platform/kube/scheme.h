#pragma once

// The type registry: which C++ record type stands for which group/version/kind, and how to
// make an empty object of a kind. Filled at start-up (single task), then only read.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/base/error.h"
#include "platform/kube/group_version.h"
#include "platform/kube/object.h"

namespace trelvix::kube {

using ObjectFactory = std::function<std::unique_ptr<RuntimeObject>()>;

// The version name of a group's internal types.
inline constexpr std::string_view kAPIVersionInternal = "__internal";
// Where unversioned types (status, discovery) are registered.
inline const GroupVersion kUnversioned{"", "v1"};

// The unqualified C++ type name ("trelvix::divoz::v1::Divoz" gives "Divoz"); a type can
// name its kind itself with `static constexpr std::string_view kKind`.
std::string TypeNameOf(std::type_index type);
template <typename T>
std::string KindNameOf() {
  if constexpr (requires { T::kKind; }) {
    return std::string(T::kKind);
  } else {
    return TypeNameOf(typeid(T));
  }
}

class Scheme {
 public:
  Scheme() = default;
  Scheme(const Scheme&) = delete;
  Scheme& operator=(const Scheme&) = delete;

  // Registers `type` under gvk. Registering the same type again is a no-op; a gvk already
  // taken by another type is an error. An empty kind or version is an error.
  Status AddKnownTypeWithName(const GroupVersionKind& gvk, std::type_index type,
                              ObjectFactory factory);

  template <typename T>
  Status AddKnownTypeWithName(const GroupVersionKind& gvk) {
    static_assert(std::is_base_of_v<RuntimeObject, T>);
    return AddKnownTypeWithName(gvk, typeid(T), [] { return std::make_unique<T>(); });
  }

  // Each type under gv with its kind name (KindNameOf<T>).
  template <typename... Ts>
  Status AddKnownTypes(const GroupVersion& gv) {
    Status st;
    ((st = st ? AddKnownTypeWithName<Ts>(gv.WithKind(KindNameOf<Ts>())) : st), ...);
    return st;
  }

  // Types known under every version: also registered under gv and found by kind name alone.
  template <typename... Ts>
  Status AddUnversionedTypes(const GroupVersion& gv) {
    Status st;
    ((st = st ? AddUnversionedType(gv.WithKind(KindNameOf<Ts>()), typeid(Ts),
                                   [] { return std::make_unique<Ts>(); })
              : st),
     ...);
    return st;
  }

  // All kinds `type` is registered under, in registration order; unknown types give an
  // error "no kind is registered for the type <type>".
  Result<std::vector<GroupVersionKind>> ObjectKinds(std::type_index type) const;
  Result<std::vector<GroupVersionKind>> ObjectKinds(const RuntimeObject& obj) const {
    return ObjectKinds(typeid(obj));
  }
  template <typename T>
  Result<std::vector<GroupVersionKind>> KindsFor() const {
    return ObjectKinds(typeid(T));
  }

  bool Recognizes(const GroupVersionKind& gvk) const;
  bool IsUnversioned(std::type_index type) const;
  // An empty object of the kind.
  Result<std::unique_ptr<RuntimeObject>> New(const GroupVersionKind& gvk) const;
  // Kind name to type of one group version.
  std::map<std::string, std::type_index> KnownTypes(const GroupVersion& gv) const;
  std::vector<GroupVersion> GroupVersions() const;

 private:
  Status AddUnversionedType(const GroupVersionKind& gvk, std::type_index type,
                            ObjectFactory factory);

  struct Entry {
    std::type_index type;
    ObjectFactory factory;
  };
  std::map<GroupVersionKind, Entry> kinds_;
  std::map<std::type_index, std::vector<GroupVersionKind>> type_to_kinds_;
  std::map<std::string, Entry> unversioned_kinds_;
  std::map<std::type_index, GroupVersionKind> unversioned_types_;
};

// Registers the platform's common types with a group version: the watch event (also under
// the group's internal version), the list/get/delete/create/update/patch options, and the
// unversioned status and discovery types.
Status AddCommonTypes(Scheme& scheme, const GroupVersion& gv);

}  // namespace trelvix::kube
