#pragma once

// The controller's queue: a Queue plus delayed adds (an item waiting twice keeps the
// earlier time) and rate-limited re-adds after failures. Items that become ready at the same
// time are added in the order their times were set.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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
  // The waiting items: a min-heap on (ready time, order of setting) with each item's heap
  // position in an index, so that adding, moving forward and popping are O(log n). Every
  // pass ends with a delayed add, so a linear step here makes a round over n objects n².
  class WaitHeap {
   public:
    // Adds the item, or moves it to `ready` when that is earlier than its time.
    void Push(const std::string& item, TimePoint ready);
    bool Empty() const { return heap_.empty(); }
    TimePoint Earliest() const { return heap_.front().ready; }  // not empty
    // Removes the item of the earliest time and returns it; not empty.
    std::string Pop();
    void Clear();
    std::map<std::string, TimePoint> Snapshot() const;

   private:
    using Index = std::unordered_map<std::string, size_t>;
    struct Entry {
      TimePoint ready;
      uint64_t seq;
      Index::value_type* slot;  // node-based: stays put when the index rehashes
    };
    static bool Before(const Entry& a, const Entry& b) {
      return a.ready != b.ready ? a.ready < b.ready : a.seq < b.seq;
    }
    void Place(size_t i, const Entry& e) {
      heap_[i] = e;
      e.slot->second = i;
    }
    void Up(size_t i);
    void Down(size_t i);

    Index index_;
    std::vector<Entry> heap_;
    uint64_t seq_ = 0;
  };

  // Shared with the clock's timer callbacks so a late timer finds it alive.
  struct State {
    explicit State(QueueOptions o) : queue(std::move(o)) {}
    Queue queue;
    std::mutex mu;
    WaitHeap waiting;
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
