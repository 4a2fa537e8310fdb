#pragma once

// Forwarding helpers so a generated kind implements the object contracts from its members:
//
//   struct Divoz : kube::ClientObjectImpl<Divoz> {
//     meta::TypeMeta TypeMeta;      // members APIVersion, Kind
//     meta::ObjectMeta ObjectMeta;  // members Name, Namespace, UID, Finalizers, ...
//     ...
//   };
//   struct DivozList : kube::ListObjectImpl<DivozList> {
//     meta::TypeMeta TypeMeta; meta::ListMeta ListMeta; std::vector<Divoz> Items;
//   };
//
// DeepCopyObject is a plain copy (copy is deep copy). The metadata member names are the
// published Go field names. Optional members may be std::optional or any box with
// operator bool, operator* and reset(); maps and lists may be std containers or boxes
// around them (an absent one reads as empty).

#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "platform/kube/meta/generated.pb.h"
#include "platform/kube/object.h"

namespace trelvix::kube {
namespace access {

template <typename T>
concept Box = requires(T t) {
  static_cast<bool>(t);
  *t;
  t.reset();
};

// Reads a container that may sit in a box; an absent box gives an empty container.
template <typename Out, typename In>
Out ReadContainer(const In& in) {
  if constexpr (Box<In>) {
    if (!in) return Out{};
    return Out((*in).begin(), (*in).end());
  } else {
    return Out(in.begin(), in.end());
  }
}

template <typename T>
concept EnsurableContainer = requires(T t) { t.Ensure(); };

template <typename Out, typename In>
void WriteContainer(Out& out, In&& in) {
  if constexpr (Box<Out>) {
    out = std::forward<In>(in);
  } else if constexpr (EnsurableContainer<Out>) {
    // A container with an absent state (proto::List, proto::Map): setting makes it present.
    auto& storage = out.Ensure();
    storage = std::remove_cvref_t<decltype(storage)>(in.begin(), in.end());
  } else {
    out = typename std::remove_cvref_t<Out>(in.begin(), in.end());
  }
}

template <typename T, typename In>
std::optional<T> ReadOptional(const In& in) {
  if constexpr (Box<In>) {
    if (!in) return std::nullopt;
    return T(*in);
  } else {
    return T(in);
  }
}

template <typename Out, typename T>
void WriteOptional(Out& out, const std::optional<T>& v) {
  if constexpr (Box<Out>) {
    if (v) {
      out = Out(*v);
    } else {
      out.reset();
    }
  } else {
    out = v.value_or(T{});
  }
}

// Bounds-checked element access for std containers and proto::List (which has no at()).
template <typename L>
decltype(auto) At(L& items, size_t i) {
  if (i >= items.size()) throw std::out_of_range("ItemAt: index out of range");
  return items[i];
}

}  // namespace access

// Type metadata forwarding to `TypeMeta` (APIVersion, Kind) and DeepCopyObject by copy.
template <typename Derived, typename Base>
class RuntimeObjectImpl : public Base {
 public:
  std::string GetAPIVersion() const override { return self().TypeMeta.APIVersion; }
  std::string GetKind() const override { return self().TypeMeta.Kind; }
  void SetAPIVersion(std::string v) override { self().TypeMeta.APIVersion = std::move(v); }
  void SetKind(std::string v) override { self().TypeMeta.Kind = std::move(v); }
  std::unique_ptr<RuntimeObject> DeepCopyObject() const override {
    return std::make_unique<Derived>(self());
  }

 protected:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
  Derived& self() { return static_cast<Derived&>(*this); }
};

#define TRELVIX_KUBE_META_FIELD(Getter, Setter, Type, Member)                   \
  Type Getter() const override { return Type(this->self().ObjectMeta.Member); } \
  void Setter(Type v) override { this->self().ObjectMeta.Member = std::move(v); }

// Base may be an interface derived from ClientObject (a contract that adds operations).
template <typename Derived, typename Base = ClientObject>
class ClientObjectImpl : public RuntimeObjectImpl<Derived, Base> {
 public:
  TRELVIX_KUBE_META_FIELD(GetNamespace, SetNamespace, std::string, Namespace)
  TRELVIX_KUBE_META_FIELD(GetName, SetName, std::string, Name)
  TRELVIX_KUBE_META_FIELD(GetGenerateName, SetGenerateName, std::string, GenerateName)
  TRELVIX_KUBE_META_FIELD(GetUID, SetUID, std::string, UID)
  TRELVIX_KUBE_META_FIELD(GetResourceVersion, SetResourceVersion, std::string, ResourceVersion)
  TRELVIX_KUBE_META_FIELD(GetGeneration, SetGeneration, std::int64_t, Generation)
  TRELVIX_KUBE_META_FIELD(GetSelfLink, SetSelfLink, std::string, SelfLink)
  TRELVIX_KUBE_META_FIELD(GetClusterName, SetClusterName, std::string, ZZZ_DeprecatedClusterName)
  TRELVIX_KUBE_META_FIELD(GetCreationTimestamp, SetCreationTimestamp, Time, CreationTimestamp)

  std::optional<Time> GetDeletionTimestamp() const override {
    return access::ReadOptional<Time>(this->self().ObjectMeta.DeletionTimestamp);
  }
  void SetDeletionTimestamp(std::optional<Time> v) override {
    access::WriteOptional(this->self().ObjectMeta.DeletionTimestamp, v);
  }
  std::optional<std::int64_t> GetDeletionGracePeriodSeconds() const override {
    return access::ReadOptional<std::int64_t>(this->self().ObjectMeta.DeletionGracePeriodSeconds);
  }
  void SetDeletionGracePeriodSeconds(std::optional<std::int64_t> v) override {
    access::WriteOptional(this->self().ObjectMeta.DeletionGracePeriodSeconds, v);
  }
  Labels GetLabels() const override {
    return access::ReadContainer<Labels>(this->self().ObjectMeta.Labels);
  }
  void SetLabels(Labels v) override {
    access::WriteContainer(this->self().ObjectMeta.Labels, std::move(v));
  }
  std::map<std::string, std::string> GetAnnotations() const override {
    return access::ReadContainer<std::map<std::string, std::string>>(
        this->self().ObjectMeta.Annotations);
  }
  void SetAnnotations(std::map<std::string, std::string> v) override {
    access::WriteContainer(this->self().ObjectMeta.Annotations, std::move(v));
  }
  std::vector<std::string> GetFinalizers() const override {
    return access::ReadContainer<std::vector<std::string>>(this->self().ObjectMeta.Finalizers);
  }
  void SetFinalizers(std::vector<std::string> v) override {
    access::WriteContainer(this->self().ObjectMeta.Finalizers, std::move(v));
  }
  std::vector<meta::v1::OwnerReference> GetOwnerReferences() const override {
    return access::ReadContainer<std::vector<meta::v1::OwnerReference>>(
        this->self().ObjectMeta.OwnerReferences);
  }
  void SetOwnerReferences(std::vector<meta::v1::OwnerReference> v) override {
    access::WriteContainer(this->self().ObjectMeta.OwnerReferences, std::move(v));
  }
  std::vector<meta::v1::ManagedFieldsEntry> GetManagedFields() const override {
    return access::ReadContainer<std::vector<meta::v1::ManagedFieldsEntry>>(
        this->self().ObjectMeta.ManagedFields);
  }
  void SetManagedFields(std::vector<meta::v1::ManagedFieldsEntry> v) override {
    access::WriteContainer(this->self().ObjectMeta.ManagedFields, std::move(v));
  }
};

#undef TRELVIX_KUBE_META_FIELD

template <typename Derived>
class ListObjectImpl : public RuntimeObjectImpl<Derived, ListObject> {
 public:
  std::string GetResourceVersion() const override { return this->self().ListMeta.ResourceVersion; }
  void SetResourceVersion(std::string v) override {
    this->self().ListMeta.ResourceVersion = std::move(v);
  }
  std::string GetContinue() const override { return this->self().ListMeta.Continue; }
  void SetContinue(std::string v) override { this->self().ListMeta.Continue = std::move(v); }
  std::optional<std::int64_t> GetRemainingItemCount() const override {
    return access::ReadOptional<std::int64_t>(this->self().ListMeta.RemainingItemCount);
  }
  void SetRemainingItemCount(std::optional<std::int64_t> v) override {
    access::WriteOptional(this->self().ListMeta.RemainingItemCount, v);
  }
  std::string GetSelfLink() const override { return this->self().ListMeta.SelfLink; }
  void SetSelfLink(std::string v) override { this->self().ListMeta.SelfLink = std::move(v); }

  size_t ItemCount() const override {
    const auto& items = this->self().Items;
    if constexpr (access::Box<std::remove_cvref_t<decltype(items)>>) {
      return items ? (*items).size() : 0;
    } else {
      return items.size();
    }
  }
  const RuntimeObject& ItemAt(size_t i) const override {
    const auto& items = this->self().Items;
    if constexpr (access::Box<std::remove_cvref_t<decltype(items)>>) {
      return (*items).at(i);
    } else {
      return access::At(items, i);
    }
  }
  RuntimeObject& ItemAt(size_t i) override {
    auto& items = this->self().Items;
    if constexpr (access::Box<std::remove_cvref_t<decltype(items)>>) {
      return (*items).at(i);
    } else {
      return access::At(items, i);
    }
  }
};

}  // namespace trelvix::kube
