/*
 * Keeps the mapping between C++ types and group/version/kind in both directions, plus a second
 * pair of maps for unversioned kinds, which are found by kind name alone. Registration fills the
 * maps and refuses a key held by another type. New tries the exact key first and then the
 * unversioned name, and calls the stored factory. There is no locking, so registration must finish
 * before concurrent reads begin.
 */
#include "platform/kube/scheme.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "platform/kube/common_types.h"

namespace trelvix::kube {

std::string TypeNameOf(std::type_index type) {
  int status = 0;
  char* d = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && d != nullptr) ? d : type.name();
  // The demangled buffer comes from malloc and belongs to the caller; freeing null after a failure
  // does nothing.
  std::free(d);
  // Drop template arguments and namespaces.
  if (auto lt = name.find('<'); lt != std::string::npos) name.resize(lt);
  // Template arguments must already be gone, as they can contain "::" too: "a::Box<b::C>" is first
  // cut to "a::Box" and then gives "Box", where searching the full text would give "C>".
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

namespace {
// Keeps namespaces and template arguments, so an error can tell apart two types with the same
// short name.
std::string QualifiedName(std::type_index type) {
  int status = 0;
  char* d = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && d != nullptr) ? d : type.name();
  std::free(d);
  return name;
}
}  // namespace

Status Scheme::AddKnownTypeWithName(const GroupVersionKind& gvk, std::type_index type,
                                    ObjectFactory factory) {
  if (gvk.Version.empty()) {
    return Failf("version is required on all types: {}", QualifiedName(type));
  }
  if (gvk.Kind.empty()) return Failf("kind is required on all types: {}", QualifiedName(type));
  if (auto it = kinds_.find(gvk); it != kinds_.end()) {
    // A repeat keeps the first factory and adds nothing to type_to_kinds_, so ObjectKinds lists no
    // duplicates.
    if (it->second.type == type) return {};
    return Failf("Double registration of different types for {}: old={}, new={}", gvk.String(),
                 QualifiedName(it->second.type), QualifiedName(type));
  }
  kinds_.emplace(gvk, Entry{type, std::move(factory)});
  type_to_kinds_[type].push_back(gvk);
  return {};
}

Status Scheme::AddUnversionedType(const GroupVersionKind& gvk, std::type_index type,
                                  ObjectFactory factory) {
  // The factory is copied here because the unversioned entry below needs it as well.
  if (auto st = AddKnownTypeWithName(gvk, type, factory); !st) return st;
  // The key is the kind name without its group, so two unversioned types cannot share a name even
  // in different groups.
  if (auto it = unversioned_kinds_.find(gvk.Kind); it != unversioned_kinds_.end()) {
    if (it->second.type == type) return {};
    return Failf("Double registration of different types for unversioned kind {}: old={}, new={}",
                 gvk.Kind, QualifiedName(it->second.type), QualifiedName(type));
  }
  unversioned_kinds_.emplace(gvk.Kind, Entry{type, std::move(factory)});
  unversioned_types_.emplace(type, gvk);
  return {};
}

Result<std::vector<GroupVersionKind>> Scheme::ObjectKinds(std::type_index type) const {
  // This map is asked first, so an unversioned type reports one kind even if it was also
  // registered under others.
  if (auto u = unversioned_types_.find(type); u != unversioned_types_.end()) {
    return std::vector<GroupVersionKind>{u->second};
  }
  auto it = type_to_kinds_.find(type);
  if (it == type_to_kinds_.end()) {
    return Failf("no kind is registered for the type {}", QualifiedName(type));
  }
  return it->second;
}

bool Scheme::Recognizes(const GroupVersionKind& gvk) const {
  return kinds_.contains(gvk) || unversioned_kinds_.contains(gvk.Kind);
}

bool Scheme::IsUnversioned(std::type_index type) const { return unversioned_types_.contains(type); }

Result<std::unique_ptr<RuntimeObject>> Scheme::New(const GroupVersionKind& gvk) const {
  if (auto it = kinds_.find(gvk); it != kinds_.end()) return it->second.factory();
  // An unversioned kind registered under v1 is thus also found when asked for with another group
  // or version.
  if (auto it = unversioned_kinds_.find(gvk.Kind); it != unversioned_kinds_.end()) {
    return it->second.factory();
  }
  return Failf("no kind \"{}\" is registered for version \"{}\"", gvk.Kind,
               gvk.GetGroupVersion().String());
}

std::map<std::string, std::type_index> Scheme::KnownTypes(const GroupVersion& gv) const {
  std::map<std::string, std::type_index> out;
  for (const auto& [gvk, e] : kinds_) {
    if (gvk.Group == gv.Group && gvk.Version == gv.Version) out.emplace(gvk.Kind, e.type);
  }
  return out;
}

std::vector<GroupVersion> Scheme::GroupVersions() const {
  // The set removes repeats, since many kinds share a group version, and gives the result a sorted
  // order.
  std::set<GroupVersion> seen;
  for (const auto& [gvk, e] : kinds_) seen.insert(gvk.GetGroupVersion());
  return {seen.begin(), seen.end()};
}

Status AddCommonTypes(Scheme& scheme, const GroupVersion& gv) {
  using namespace common;
  if (auto st = scheme.AddKnownTypes<WatchEvent>(gv); !st) return st;
  GroupVersion internal{gv.Group, std::string(kAPIVersionInternal)};
  if (auto st = scheme.AddKnownTypes<InternalEvent>(internal); !st) return st;
  if (auto st = scheme.AddKnownTypes<ListOptions, GetOptions, DeleteOptions, CreateOptions,
                                     UpdateOptions, PatchOptions>(gv);
      !st) {
    return st;
  }
  // Calling this for several group versions works because registering the same types under
  // kUnversioned again is a no-op.
  return scheme
      .AddUnversionedTypes<common::Status, APIVersions, APIGroupList, APIGroup, APIResourceList>(
          kUnversioned);
}

}  // namespace trelvix::kube
