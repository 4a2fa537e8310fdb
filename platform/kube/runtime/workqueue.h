#pragma once

// The work queue of a controller: fair FIFO order, an item added again while queued
// collapses into one entry, and an item being processed is never handed out twice; an
// add during processing queues it again once Done is called.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/kube/runtime/clock.h"
#include "platform/kube/runtime/metrics/registry.h"

namespace trelvix::kube::runtime {

struct QueueOptions {
  // Names the queue in the workqueue_* metrics, as both name and controller (a queue
  // belongs to the controller of that name); empty records none.
  std::string name;
  // Where the metrics go; nullptr means the default registry.
  metrics::Registry* registry = nullptr;
  std::shared_ptr<Clock> clock;
};
// Fills the defaults: the default clock.
QueueOptions WithDefaults(QueueOptions o);

class Queue {
 public:
  explicit Queue(QueueOptions options = {});
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void Add(const std::string& item);
  // Blocks until an item is ready; nullopt once the queue is shut down and empty.
  std::optional<std::string> Get();
  // Marks the item's processing finished.
  void Done(const std::string& item);
  // Ready items (not those being processed).
  size_t Len() const;
  // Stops accepting items; Get drains what is queued, then returns nullopt.
  void ShutDown();
  // As ShutDown, then waits until no item is being processed.
  void ShutDownWithDrain();
  bool ShuttingDown() const;

  Clock& clock() const { return *options_.clock; }
  const QueueOptions& options() const { return options_; }

 private:
  void UpdateDepthLocked();
  // Sets the gauges of the work in progress, at scrape time.
  void UpdateUnfinishedWork();

  QueueOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  // Hashed: a start-up puts every object in here, and ordered sets of keys with a common
  // prefix cost a string compare per level.
  std::unordered_map<std::string, TimePoint> dirty_;  // with the time each was added
  std::unordered_set<std::string> processing_;
  std::unordered_map<std::string, TimePoint> started_at_;
  bool shutting_down_ = false;
  bool draining_ = false;

  metrics::Gauge* depth_ = nullptr;
  metrics::Counter* adds_ = nullptr;
  metrics::Histogram* queue_duration_ = nullptr;
  metrics::Histogram* work_duration_ = nullptr;
  metrics::Gauge* unfinished_work_ = nullptr;
  metrics::Gauge* longest_running_ = nullptr;
  metrics::Registry* registry_ = nullptr;  // where the scrape hook is, when there is one
  int scrape_hook_ = -1;
};

}  // namespace trelvix::kube::runtime
