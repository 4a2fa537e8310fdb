/*
 * Hands out string items in FIFO order, using three sets of state under one mutex: the ready
 * queue, the dirty items with their add times, and the items in process. Add marks an item dirty
 * and queues it unless it is in process; Get moves it from dirty to processing; Done ends
 * processing and queues it again if it became dirty meanwhile. Each Get that returns an item
 * therefore needs a matching Done. Metrics are optional and hang off the same steps.
 */
#include "platform/kube/runtime/workqueue.h"

#include <algorithm>

#include "platform/kube/runtime/metrics/runtime_metrics.h"

namespace trelvix::kube::runtime {
namespace {
double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

QueueOptions WithDefaults(QueueOptions o) {
  if (!o.clock) o.clock = DefaultClock();
  return o;
}

Queue::Queue(QueueOptions options) : options_(WithDefaults(std::move(options))) {
  if (options_.name.empty()) return;
  auto* reg = options_.registry != nullptr ? options_.registry : &metrics::DefaultRegistry();
  auto f = metrics::RegisterWorkqueueFamilies(*reg);
  if (!f) return;  // a clashing family elsewhere leaves this queue unmeasured, not broken
  // The metric pointers are set together or stay null together, so the scrape hook, added last,
  // can use its gauges without checking them.
  depth_ = &f->depth->WithLabelValues({options_.name, options_.name});
  adds_ = &f->adds->WithLabelValues({options_.name, options_.name});
  queue_duration_ = &f->queue_duration->WithLabelValues({options_.name, options_.name});
  work_duration_ = &f->work_duration->WithLabelValues({options_.name, options_.name});
  unfinished_work_ = &f->unfinished_work->WithLabelValues({options_.name, options_.name});
  longest_running_ = &f->longest_running->WithLabelValues({options_.name, options_.name});
  registry_ = reg;
  scrape_hook_ = reg->AddScrapeHook([this] { UpdateUnfinishedWork(); });
}

Queue::~Queue() {
  // The hook captures this, so it must be gone before the members are destroyed.
  if (registry_ != nullptr) registry_->RemoveScrapeHook(scrape_hook_);
}

void Queue::UpdateUnfinishedWork() {
  std::lock_guard lock(mu_);
  TimePoint now = options_.clock->Now();
  double total = 0, longest = 0;
  for (const auto& [item, started] : started_at_) {
    double s = Seconds(now - started);
    total += s;
    longest = std::max(longest, s);
  }
  unfinished_work_->Set(total);
  longest_running_->Set(longest);
}

void Queue::UpdateDepthLocked() {
  if (depth_ != nullptr) depth_->Set(static_cast<double>(queue_.size()));
}

void Queue::Add(const std::string& item) {
  std::lock_guard lock(mu_);
  if (shutting_down_) return;
  // A repeated add keeps the first time, so the queue duration counts from the earliest add.
  if (!dirty_.try_emplace(item, options_.clock->Now()).second) return;
  if (adds_ != nullptr) adds_->Inc();
  if (processing_.count(item) > 0) return;  // queued again by Done
  queue_.push_back(item);
  UpdateDepthLocked();
  cv_.notify_all();
}

std::optional<std::string> Queue::Get() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || shutting_down_; });
  // The wait ended with nothing queued, which can only mean shutdown.
  if (queue_.empty()) return std::nullopt;
  std::string item = std::move(queue_.front());
  queue_.pop_front();
  UpdateDepthLocked();
  TimePoint now = options_.clock->Now();
  if (auto it = dirty_.find(item); it != dirty_.end()) {
    if (queue_duration_ != nullptr) queue_duration_->Observe(Seconds(now - it->second));
    // Leaving dirty_ here lets an Add during processing mark the item again.
    dirty_.erase(it);
  }
  started_at_[item] = now;
  processing_.insert(item);
  return item;
}

void Queue::Done(const std::string& item) {
  std::lock_guard lock(mu_);
  if (auto it = started_at_.find(item); it != started_at_.end()) {
    if (work_duration_ != nullptr) work_duration_->Observe(Seconds(options_.clock->Now() - it->second));
    started_at_.erase(it);
  }
  processing_.erase(item);
  if (dirty_.count(item) > 0) {
    // This also runs after shutdown, so a change accepted before it is still handed out.
    queue_.push_back(item);
    UpdateDepthLocked();
    cv_.notify_all();
  } else if (draining_ && processing_.empty()) {
    // Get and the drain wait share cv_, so waking just one thread could miss the drainer.
    cv_.notify_all();
  }
}

size_t Queue::Len() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Queue::ShutDown() {
  std::lock_guard lock(mu_);
  shutting_down_ = true;
  cv_.notify_all();
}

void Queue::ShutDownWithDrain() {
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  draining_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return processing_.empty(); });
}

bool Queue::ShuttingDown() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

}  // namespace trelvix::kube::runtime
