#pragma once

// DeepCopyObject of a possibly absent kind or list kind: no object for an absent one.

#include <memory>

#include "platform/kube/object.h"
#include "platform/proto/box.h"

namespace trelvix::apis::kubefed::v1alpha1 {

template <class K>
std::unique_ptr<kube::RuntimeObject> DeepCopyObject(const proto::Box<K>& k) {
  if (!k) return nullptr;
  return k->DeepCopyObject();
}

}  // namespace trelvix::apis::kubefed::v1alpha1
