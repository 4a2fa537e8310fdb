#pragma once

// One controller: an informer feeds namespace/name keys into a rate-limited queue, and one
// worker hands them to the reconciler, one key at a time. A pass that fails with a condition
// (reconciler.h) holds its key, without back-off, until a pass of any key succeeds.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
  // The pass of `key` met a condition: the key waits. When no other key is due to find out
  // whether it still holds, this one is, after `retry`.
  void Hold(const std::string& key, Duration retry);
  // A pass of `key` succeeded: the keys that waited are passed again now.
  void Release(const std::string& key);
  // A pass of `key` failed otherwise: it no longer waits. When it was the key due to come
  // back, another that waits comes now in its place.
  void Unhold(const std::string& key);

  std::string name_;
  std::shared_ptr<Reconciler> reconciler_;
  log::Bridge log_;
  RateLimitingQueue queue_;
  std::shared_ptr<EnqueueHandler> handler_;
  std::optional<metrics::ControllerFamilies> metrics_;

  std::mutex held_mu_;
  std::set<std::string> held_;
  std::optional<std::string> probe_;  // the held key that comes back after the retry period
};

}  // namespace trelvix::kube::runtime
