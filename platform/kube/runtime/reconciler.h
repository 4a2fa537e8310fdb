#pragma once

// The one seam between the runtime and a controller's logic.

#include <chrono>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/kube/runtime/store.h"

namespace trelvix::kube::runtime {

// Names the object to bring in line; the object itself is read from the cache.
struct Request {
  ObjectKey NamespacedName;
  std::string String() const { return NamespacedName.String(); }
  friend auto operator<=>(const Request&, const Request&) = default;
};

struct ReconcileResult {
  // Add the request again with the rate limiter's delay.
  bool Requeue = false;
  // When positive: add the request again after this period (wins over Requeue).
  std::chrono::nanoseconds RequeueAfter{0};

  bool IsZero() const { return !Requeue && RequeueAfter <= std::chrono::nanoseconds::zero(); }
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // An error sends the request back to the queue with back-off, unless it is a condition.
  virtual Result<ReconcileResult> Reconcile(const Request& request) = 0;
};

// The detail of an error that is the controller's rather than the object's: something every
// pass needs is refused, and no retry of the object alone can help. The pass counts as
// failed, but the object's back-off does not grow: it waits until a pass of any object
// succeeds, and then all that waited are passed again at once. Meanwhile one of them is
// passed again every `retry` (positive), to find out whether the condition has cleared. The
// reconciler says what the condition is, as seldom as it likes; the controller logs no error
// for it.
struct ConditionDetail final : ErrorDetail {
  explicit ConditionDetail(std::chrono::nanoseconds r) : retry(r) {}
  std::chrono::nanoseconds retry;
};

// `err`'s text as a condition looked at again every `retry`.
inline Error ConditionError(const Error& err, std::chrono::nanoseconds retry) {
  return Error::WithDetail(err.What(), std::make_shared<const ConditionDetail>(retry));
}
// The condition that `err` is, or nullptr.
inline const ConditionDetail* ConditionOf(const Error& err) { return err.As<ConditionDetail>(); }

}  // namespace trelvix::kube::runtime
