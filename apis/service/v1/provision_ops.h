#pragma once

// Hand-written operations of the Provision kind and its spec, mixed into the generated
// structs.

#include <string>

#include "apis/service/v1/object.h"
#include "platform/proto/box.h"

namespace trelvix::apis::service::v1 {

// The Provision kind: the object contract plus the namespace of the instance it provisions.
template <class Derived>
class ProvisionKindImpl : public StatusKindImpl<Derived> {
 public:
  std::string GetInstanceNamespace() const { return this->self().ObjectMeta.Namespace; }
};

// GetInstanceNamespace of a possibly absent kind: empty for an absent one.
template <class K>
std::string GetInstanceNamespace(const proto::Box<K>& k) {
  if (!k) return "";
  return k->GetInstanceNamespace();
}

// The spec answers the accessors of its runtime metadata and the operations of its
// definition reference, which the generated forwarding does not reach.
template <class Derived>
struct ProvisionSpecOps {
#define TRELVIX_FORWARD(member, name)                                                      \
  decltype(auto) name() const { return static_cast<const Derived&>(*this).member.name(); } \
  decltype(auto) name() { return static_cast<Derived&>(*this).member.name(); }
  TRELVIX_FORWARD(RuntimeProvisionMeta, GetActual)
  TRELVIX_FORWARD(RuntimeProvisionMeta, GetLabels)
  TRELVIX_FORWARD(RuntimeProvisionMeta, GetAnnotations)
  TRELVIX_FORWARD(RuntimeProvisionMeta, GetFlags)
  TRELVIX_FORWARD(RuntimeProvisionMeta, GetSettings)
  TRELVIX_FORWARD(RuntimeProvisionMeta, GetExtensions)
  TRELVIX_FORWARD(RuntimeProvisionMeta, GetLimits)
  TRELVIX_FORWARD(DefinitionReference, GetVendor)
  TRELVIX_FORWARD(DefinitionReference, GetName)
  TRELVIX_FORWARD(DefinitionReference, GetVersion)
  TRELVIX_FORWARD(DefinitionReference, GetDefinitionReference)
  TRELVIX_FORWARD(DefinitionReference, Pretty)
  TRELVIX_FORWARD(DefinitionReference, Self)
#undef TRELVIX_FORWARD
};

}  // namespace trelvix::apis::service::v1
