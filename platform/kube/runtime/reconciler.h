#pragma once

// The one seam between the runtime and a controller's logic.

#include <chrono>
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
  // An error sends the request back to the queue with back-off.
  virtual Result<ReconcileResult> Reconcile(const Request& request) = 0;
};

}  // namespace trelvix::kube::runtime
