#pragma once

// The object contract of the common reconciler and the kind helpers that implement it.
//
//   message Cluster { option (trelvix.cpp_base) =
//   "::trelvix::apis::service::v1::StatusKindImpl<Cluster>"; ... }
//
// A kind with a status gets the client-object operations of its metadata, CommonStatus and
// DeepCopyClientObject. Free functions cover absent (boxed) kinds, which a member cannot.

#include <memory>
#include <typeindex>
#include <typeinfo>

#include "apis/service/v1/common.pb.h"
#include "platform/kube/object.h"
#include "platform/kube/object_meta_access.h"
#include "platform/proto/box.h"

namespace trelvix::apis::service::v1 {

// A Kubernetes client object whose common status the reconciler reads and sets.
class Object : public kube::ClientObject {
 public:
  // The CommonStatus inside the kind's status; an absent status is first set to an empty
  // one, so the answer is the kind's own record.
  virtual ::trelvix::apis::service::v1::CommonStatus& CommonStatus() = 0;
};

// A client object of a known kind that may refer to no object: the copy of an absent kind
// keeps its type, unlike "no object at all".
struct ClientObjectRef {
  std::type_index type;
  std::unique_ptr<kube::ClientObject> object;

  explicit operator bool() const { return object != nullptr; }
};

namespace detail {

// Walks the status records embedded one in the other down to their CommonStatus.
template <class S>
auto& CommonStatusIn(S& s) {
  if constexpr (requires { s.CommonStatus; }) {
    return s.CommonStatus;
  } else if constexpr (requires { s.ClusterStatus; }) {
    return CommonStatusIn(s.ClusterStatus);
  } else {
    return CommonStatusIn(s.EndpointStatus);
  }
}

}  // namespace detail

// Base of the kinds that have a `Status` (an optional status record).
template <class Derived>
class StatusKindImpl : public kube::ClientObjectImpl<Derived, Object> {
 public:
  ::trelvix::apis::service::v1::CommonStatus& CommonStatus() override {
    return detail::CommonStatusIn(this->self().Status.Ensure());
  }
  ClientObjectRef DeepCopyClientObject() const {
    return {std::type_index(typeid(Derived)), std::make_unique<Derived>(this->self())};
  }
};

// DeepCopyObject of a possibly absent kind or list: no object for an absent one.
template <class K>
std::unique_ptr<kube::RuntimeObject> DeepCopyObject(const proto::Box<K>& k) {
  if (!k) return nullptr;
  return k->DeepCopyObject();
}

// DeepCopyClientObject of a possibly absent kind: an absent one still names its type.
template <class K>
ClientObjectRef DeepCopyClientObject(const proto::Box<K>& k) {
  if (!k) return {std::type_index(typeid(K)), nullptr};
  return k->DeepCopyClientObject();
}

}  // namespace trelvix::apis::service::v1
