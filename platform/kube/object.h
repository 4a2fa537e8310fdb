#pragma once

// Object contracts of the API machinery: every kind is a RuntimeObject (type metadata and a
// deep copy); kinds with object metadata are ClientObjects; list kinds are ListObjects.
// Generated kinds implement them through the forwarding helpers in object_meta_access.h.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kube/group_version.h"
#include "platform/kube/time.h"

namespace trelvix::kube {

namespace meta::v1 {
struct OwnerReference;
struct ManagedFieldsEntry;
}  // namespace meta::v1

// Access to an object's apiVersion and kind (its type metadata).
class ObjectKind {
 public:
  virtual ~ObjectKind() = default;
  virtual std::string GetAPIVersion() const = 0;
  virtual std::string GetKind() const = 0;
  virtual void SetAPIVersion(std::string api_version) = 0;
  virtual void SetKind(std::string kind) = 0;

  // The parsed apiVersion plus kind; an apiVersion that does not parse keeps only the kind.
  GroupVersionKind GetGroupVersionKind() const {
    return GroupVersionKind::FromAPIVersionAndKind(GetAPIVersion(), GetKind());
  }
  void SetGroupVersionKind(const GroupVersionKind& gvk) {
    SetAPIVersion(gvk.APIVersion());
    SetKind(gvk.Kind);
  }
};

class RuntimeObject : public ObjectKind {
 public:
  ObjectKind& GetObjectKind() { return *this; }
  const ObjectKind& GetObjectKind() const { return *this; }
  // A copy that shares nothing with this object.
  virtual std::unique_ptr<RuntimeObject> DeepCopyObject() const = 0;
};

using Labels = std::map<std::string, std::string>;

// A RuntimeObject with object metadata.
class ClientObject : public RuntimeObject {
 public:
  virtual std::string GetNamespace() const = 0;
  virtual void SetNamespace(std::string v) = 0;
  virtual std::string GetName() const = 0;
  virtual void SetName(std::string v) = 0;
  virtual std::string GetGenerateName() const = 0;
  virtual void SetGenerateName(std::string v) = 0;
  virtual std::string GetUID() const = 0;
  virtual void SetUID(std::string v) = 0;
  virtual std::string GetResourceVersion() const = 0;
  virtual void SetResourceVersion(std::string v) = 0;
  virtual std::int64_t GetGeneration() const = 0;
  virtual void SetGeneration(std::int64_t v) = 0;
  virtual std::string GetSelfLink() const = 0;
  virtual void SetSelfLink(std::string v) = 0;
  virtual std::string GetClusterName() const = 0;
  virtual void SetClusterName(std::string v) = 0;
  virtual Time GetCreationTimestamp() const = 0;
  virtual void SetCreationTimestamp(Time v) = 0;
  // Absent unless the object is being deleted.
  virtual std::optional<Time> GetDeletionTimestamp() const = 0;
  virtual void SetDeletionTimestamp(std::optional<Time> v) = 0;
  virtual std::optional<std::int64_t> GetDeletionGracePeriodSeconds() const = 0;
  virtual void SetDeletionGracePeriodSeconds(std::optional<std::int64_t> v) = 0;
  virtual Labels GetLabels() const = 0;
  virtual void SetLabels(Labels v) = 0;
  virtual std::map<std::string, std::string> GetAnnotations() const = 0;
  virtual void SetAnnotations(std::map<std::string, std::string> v) = 0;
  virtual std::vector<std::string> GetFinalizers() const = 0;
  virtual void SetFinalizers(std::vector<std::string> v) = 0;
  // The records are those of platform/kube/meta/generated.pb.h, which callers include.
  virtual std::vector<meta::v1::OwnerReference> GetOwnerReferences() const = 0;
  virtual void SetOwnerReferences(std::vector<meta::v1::OwnerReference> v) = 0;
  virtual std::vector<meta::v1::ManagedFieldsEntry> GetManagedFields() const = 0;
  virtual void SetManagedFields(std::vector<meta::v1::ManagedFieldsEntry> v) = 0;
};

// A RuntimeObject with list metadata and items.
class ListObject : public RuntimeObject {
 public:
  virtual std::string GetResourceVersion() const = 0;
  virtual void SetResourceVersion(std::string v) = 0;
  virtual std::string GetContinue() const = 0;
  virtual void SetContinue(std::string v) = 0;
  virtual std::optional<std::int64_t> GetRemainingItemCount() const = 0;
  virtual void SetRemainingItemCount(std::optional<std::int64_t> v) = 0;
  virtual std::string GetSelfLink() const = 0;
  virtual void SetSelfLink(std::string v) = 0;
  virtual size_t ItemCount() const = 0;
  virtual const RuntimeObject& ItemAt(size_t i) const = 0;
  virtual RuntimeObject& ItemAt(size_t i) = 0;
};

// True when the deletion timestamp is present and not the zero time.
bool IsBeingDeleted(const ClientObject& obj);
bool ContainsFinalizer(const ClientObject& obj, std::string_view finalizer);
// Appends the finalizer unless an equal entry is there; true when it was added.
bool AddFinalizer(ClientObject& obj, std::string_view finalizer);
// Removes every equal entry, keeping the order of the rest; true when any was removed.
bool RemoveFinalizer(ClientObject& obj, std::string_view finalizer);

}  // namespace trelvix::kube
