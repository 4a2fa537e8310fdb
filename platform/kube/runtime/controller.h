#pragma once

// One controller: an informer feeds namespace/name keys into a rate-limited queue, and one
// worker hands them to the reconciler, one key at a time.

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/kube/runtime/informer.h"
#include "platform/kube/runtime/metrics/runtime_metrics.h"
#include "platform/kube/runtime/rate_limiting_queue.h"
#include "platform/kube/runtime/reconciler.h"
#include "platform/log/bridge.h"

namespace trelvix::kube::runtime {

struct ControllerOptions {
  std::string name;  // also the queue's metrics name
  std::shared_ptr<Clock> clock;
  std::unique_ptr<RateLimiter> rate_limiter;  // nullptr: DefaultControllerRateLimiter
  metrics::Registry* registry = nullptr;      // nullptr: the default registry
  std::optional<log::Bridge> logger;
};

// Enqueues the key of every added, changed (new resource version) and deleted object.
class EnqueueHandler final : public EventHandler {
 public:
  explicit EnqueueHandler(RateLimitingQueue* queue) : queue_(queue) {}
  void OnAdd(const ObjectMeta& o) override { queue_->Add(o.key.String()); }
  void OnUpdate(const ObjectMeta& old_o, const ObjectMeta& new_o) override {
    if (old_o.resource_version != new_o.resource_version) queue_->Add(new_o.key.String());
  }
  void OnDelete(const ObjectMeta& o) override { queue_->Add(o.key.String()); }

 private:
  RateLimitingQueue* queue_;
};

class Controller {
 public:
  Controller(ControllerOptions options, std::shared_ptr<Reconciler> reconciler);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Feeds the informer's changes into this controller's queue.
  void Watch(Informer& informer);

  // Works until stop is requested; a pass in progress then finishes and the queue shuts
  // down. Returns once the worker has ended.
  void Run(std::stop_token stop);

  // Takes one key and reconciles it; false when the queue is shut down.
  bool ProcessNext();

  RateLimitingQueue& queue() { return queue_; }
  const std::string& name() const { return name_; }

 private:
  void Handle(const std::string& key);

  std::string name_;
  std::shared_ptr<Reconciler> reconciler_;
  log::Bridge log_;
  RateLimitingQueue queue_;
  std::shared_ptr<EnqueueHandler> handler_;
  std::optional<metrics::ControllerFamilies> metrics_;
};

}  // namespace trelvix::kube::runtime
