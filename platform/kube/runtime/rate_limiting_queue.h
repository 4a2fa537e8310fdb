#pragma once

// The controller's queue: a Queue plus delayed adds (an item waiting twice keeps the
// earlier time) and rate-limited re-adds after failures.

#include <map>
#include <memory>
#include <string>

#include "platform/kube/runtime/rate_limiter.h"
#include "platform/kube/runtime/workqueue.h"

namespace trelvix::kube::runtime {

class RateLimitingQueue {
 public:
  // limiter nullptr: DefaultControllerRateLimiter on the queue's clock.
  explicit RateLimitingQueue(QueueOptions options = {}, std::unique_ptr<RateLimiter> limiter = nullptr);
  ~RateLimitingQueue();
  RateLimitingQueue(const RateLimitingQueue&) = delete;
  RateLimitingQueue& operator=(const RateLimitingQueue&) = delete;

  void Add(const std::string& item) { state_->queue.Add(item); }
  // Adds the item once delay has passed; a delay of zero or less adds it now.
  void AddAfter(const std::string& item, Duration delay);
  // Adds the item after the rate limiter's delay for it (but not before at_least, as when
  // the server asked to wait), counting a retry.
  void AddRateLimited(const std::string& item, Duration at_least = Duration::zero());
  // The item succeeded: its back-off starts over.
  void Forget(const std::string& item);
  int NumRequeues(const std::string& item);

  std::optional<std::string> Get() { return state_->queue.Get(); }
  void Done(const std::string& item) { state_->queue.Done(item); }
  size_t Len() const { return state_->queue.Len(); }
  // Items waiting for their time, with the time each becomes ready.
  std::map<std::string, TimePoint> Waiting() const;

  // Drops the waiting items and shuts the queue down.
  void ShutDown();
  void ShutDownWithDrain();
  bool ShuttingDown() const { return state_->queue.ShuttingDown(); }

  Clock& clock() const { return state_->queue.clock(); }

 private:
  // Shared with the clock's timer callbacks so a late timer finds it alive.
  struct State {
    explicit State(QueueOptions o) : queue(std::move(o)) {}
    Queue queue;
    std::mutex mu;
    std::map<std::string, TimePoint> waiting;
    std::optional<Clock::TimerId> timer;
    TimePoint timer_at{};
    bool stopped = false;
  };
  static void Schedule(const std::shared_ptr<State>& s);  // s->mu held
  static void OnTimer(const std::weak_ptr<State>& weak);

  std::shared_ptr<State> state_;
  std::unique_ptr<RateLimiter> limiter_;
  metrics::Counter* retries_ = nullptr;
};

}  // namespace trelvix::kube::runtime
