/*
 * Adds delayed and rate-limited adds on top of the plain work queue. Waiting items sit in a heap
 * ordered by ready time, and a single clock timer is armed for the earliest; when it fires, the
 * due items move to the queue and the timer is set for the next one. The heap, the timer and the
 * stopped flag are shared state under one mutex. Shutting down sets the flag and clears the heap
 * before the inner queue is shut down.
 */
#include "platform/kube/runtime/rate_limiting_queue.h"

#include <algorithm>
#include <vector>

#include "platform/kube/runtime/metrics/runtime_metrics.h"

namespace trelvix::kube::runtime {

RateLimitingQueue::RateLimitingQueue(QueueOptions options, std::unique_ptr<RateLimiter> limiter)
    : state_(std::make_shared<State>(WithDefaults(std::move(options)))), limiter_(std::move(limiter)) {
  // Read back from the queue, since the constructor argument has been moved from and the defaults
  // were filled in on the way.
  const QueueOptions& o = state_->queue.options();
  if (!limiter_) limiter_ = DefaultControllerRateLimiter(o.clock);
  if (!o.name.empty()) {
    auto f = metrics::RegisterWorkqueueFamilies(o.registry != nullptr ? *o.registry : metrics::DefaultRegistry());
    // If registration fails, retries_ stays null and retries simply go uncounted.
    if (f) retries_ = &f->retries->WithLabelValues({o.name, o.name});
  }
}

RateLimitingQueue::~RateLimitingQueue() { ShutDown(); }

void RateLimitingQueue::AddAfter(const std::string& item, Duration delay) {
  if (state_->queue.ShuttingDown()) return;
  if (delay <= Duration::zero()) {
    state_->queue.Add(item);
    return;
  }
  std::lock_guard lock(state_->mu);
  // Checked again under the lock: a shutdown may have come between the first check and here, and
  // would have cleared the heap already.
  if (state_->stopped) return;
  state_->waiting.Push(item, clock().Now() + delay);
  Schedule(state_);
}

void RateLimitingQueue::Schedule(const std::shared_ptr<State>& s) {
  if (s->waiting.Empty() || s->stopped) return;
  const TimePoint earliest = s->waiting.Earliest();
  // A timer that fires no later than needed is kept. Armed for t=10, it stays for an item at t=12
  // but is replaced for one at t=5.
  if (s->timer && s->timer_at <= earliest) return;
  Clock& clock = s->queue.clock();
  if (s->timer) clock.Cancel(*s->timer);
  Duration delay = earliest - clock.Now();
  // An overdue item still goes through the timer, with the smallest positive delay, because adding
  // it here would happen with the mutex held.
  if (delay <= Duration::zero()) delay = Duration(1);
  s->timer_at = earliest;
  // The callback holds only a weak reference, so a pending timer does not keep the state alive
  // after the queue is destroyed.
  std::weak_ptr<State> weak = s;
  s->timer = clock.AfterFunc(delay, [weak] { OnTimer(weak); });
}

void RateLimitingQueue::OnTimer(const std::weak_ptr<State>& weak) {
  auto s = weak.lock();
  if (!s) return;
  std::vector<std::string> due;
  {
    std::lock_guard lock(s->mu);
    s->timer.reset();
    TimePoint now = s->queue.clock().Now();
    while (!s->waiting.Empty() && s->waiting.Earliest() <= now) due.push_back(s->waiting.Pop());
    Schedule(s);
  }
  // Added after the mutex is released, in the order popped: by ready time, then by order of
  // setting.
  for (const auto& item : due) s->queue.Add(item);
}

void RateLimitingQueue::AddRateLimited(const std::string& item, Duration at_least) {
  if (state_->queue.ShuttingDown()) return;
  if (retries_ != nullptr) retries_->Inc();
  // The limiter is asked even when at_least is longer, so that the attempt still counts towards
  // the item's back-off.
  AddAfter(item, std::max(limiter_->When(item), at_least));
}

void RateLimitingQueue::Forget(const std::string& item) { limiter_->Forget(item); }

int RateLimitingQueue::NumRequeues(const std::string& item) { return limiter_->NumRequeues(item); }

std::map<std::string, TimePoint> RateLimitingQueue::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.Snapshot();
}

void RateLimitingQueue::ShutDown() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->waiting.Clear();
    if (state_->timer) clock().Cancel(*state_->timer);
    state_->timer.reset();
  }
  state_->queue.ShutDown();
}

void RateLimitingQueue::ShutDownWithDrain() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->waiting.Clear();
    if (state_->timer) clock().Cancel(*state_->timer);
    state_->timer.reset();
  }
  state_->queue.ShutDownWithDrain();
}

void RateLimitingQueue::WaitHeap::Push(const std::string& item, TimePoint ready) {
  // The position stored for a new item is the one push_back is about to give it; Up corrects it if
  // the entry moves.
  auto [it, inserted] = index_.try_emplace(item, heap_.size());
  if (inserted) {
    heap_.push_back({ready, seq_++, &*it});
    Up(heap_.size() - 1);
    return;
  }
  Entry& e = heap_[it->second];
  if (ready >= e.ready) return;  // a later time never delays an item already waiting
  e.ready = ready;
  // A fresh sequence number puts a moved item behind those already set for the same time.
  e.seq = seq_++;
  Up(it->second);
}

std::string RateLimitingQueue::WaitHeap::Pop() {
  Index::value_type* slot = heap_.front().slot;
  // Copied before pop_back, then used to fill the root. When the popped item was the only one,
  // nothing is left to place.
  const Entry last = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) {
    Place(0, last);
    Down(0);
  }
  // The slot pointer is still valid here, as the node leaves the index only now. Extracting it
  // lets the key be moved out instead of copied.
  auto node = index_.extract(index_.find(slot->first));
  return std::move(node.key());
}

void RateLimitingQueue::WaitHeap::Clear() {
  heap_.clear();
  index_.clear();
}

std::map<std::string, TimePoint> RateLimitingQueue::WaitHeap::Snapshot() const {
  std::map<std::string, TimePoint> out;
  for (const auto& [item, pos] : index_) out.emplace(item, heap_[pos].ready);
  return out;
}

void RateLimitingQueue::WaitHeap::Up(size_t i) {
  // The entry is kept aside while parents shift down into the gap, and written once at its final
  // place. Place also updates the index, so moves must go through it.
  const Entry e = heap_[i];
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!Before(e, heap_[parent])) break;
    Place(i, heap_[parent]);
    i = parent;
  }
  Place(i, e);
}

void RateLimitingQueue::WaitHeap::Down(size_t i) {
  const Entry e = heap_[i];
  const size_t n = heap_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    // Picks the earlier of the two children, so the one moved up comes before its sibling as well.
    // For i=1 the children are 3 and 4.
    if (child + 1 < n && Before(heap_[child + 1], heap_[child])) ++child;
    if (!Before(heap_[child], e)) break;
    Place(i, heap_[child]);
    i = child;
  }
  Place(i, e);
}

}  // namespace trelvix::kube::runtime
