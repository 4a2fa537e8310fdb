#pragma once

// The package switch and validator slot that govern UpdatablePod's admission hooks. Both
// keep their start-up state (off, empty) in this process, so the hooks admit every pod.

#include <atomic>
#include <memory>

#include "platform/base/error.h"
#include "platform/kube/object.h"

namespace trelvix::apis::updatablepod::v1 {

struct UpdatablePod;

// A validator the hooks hand the pod to when validation is on.
class UpdatablePodValidator {
 public:
  virtual ~UpdatablePodValidator() = default;
  virtual Status ValidateCreate(UpdatablePod& pod) = 0;
  virtual Status ValidateDelete(UpdatablePod& pod) = 0;
  virtual Status ValidateUpdate(UpdatablePod& pod, const kube::RuntimeObject* old) = 0;
};

// Off at start-up; nothing in the system turns it on.
inline std::atomic<bool> ValidationEnabled{false};

// Empty at start-up; nothing in the system fills it. Set it only while no hook runs.
inline std::shared_ptr<UpdatablePodValidator> RegisteredUpdatablePodValidator;

// "no validator registered": what a hook wraps when validation is on and the slot is empty.
const Error& ErrNoValidatorRegistered();

}  // namespace trelvix::apis::updatablepod::v1
