#include "platform/kube/runtime/rate_limiting_queue.h"

#include <algorithm>
#include <vector>

#include "platform/kube/runtime/metrics/runtime_metrics.h"

namespace trelvix::kube::runtime {

RateLimitingQueue::RateLimitingQueue(QueueOptions options, std::unique_ptr<RateLimiter> limiter)
    : state_(std::make_shared<State>(WithDefaults(std::move(options)))), limiter_(std::move(limiter)) {
  const QueueOptions& o = state_->queue.options();
  if (!limiter_) limiter_ = DefaultControllerRateLimiter(o.clock);
  if (!o.name.empty()) {
    auto f = metrics::RegisterWorkqueueFamilies(o.registry != nullptr ? *o.registry : metrics::DefaultRegistry());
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
  if (state_->stopped) return;
  TimePoint ready = clock().Now() + delay;
  auto [it, inserted] = state_->waiting.emplace(item, ready);
  if (!inserted && ready < it->second) it->second = ready;
  Schedule(state_);
}

void RateLimitingQueue::Schedule(const std::shared_ptr<State>& s) {
  if (s->waiting.empty() || s->stopped) return;
  TimePoint earliest = TimePoint::max();
  for (const auto& [item, at] : s->waiting) earliest = std::min(earliest, at);
  if (s->timer && s->timer_at <= earliest) return;
  Clock& clock = s->queue.clock();
  if (s->timer) clock.Cancel(*s->timer);
  Duration delay = earliest - clock.Now();
  if (delay <= Duration::zero()) delay = Duration(1);
  s->timer_at = earliest;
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
    for (auto it = s->waiting.begin(); it != s->waiting.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = s->waiting.erase(it);
      } else {
        ++it;
      }
    }
    Schedule(s);
  }
  for (const auto& item : due) s->queue.Add(item);
}

void RateLimitingQueue::AddRateLimited(const std::string& item, Duration at_least) {
  if (state_->queue.ShuttingDown()) return;
  if (retries_ != nullptr) retries_->Inc();
  AddAfter(item, std::max(limiter_->When(item), at_least));
}

void RateLimitingQueue::Forget(const std::string& item) { limiter_->Forget(item); }

int RateLimitingQueue::NumRequeues(const std::string& item) { return limiter_->NumRequeues(item); }

std::map<std::string, TimePoint> RateLimitingQueue::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

void RateLimitingQueue::ShutDown() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->waiting.clear();
    if (state_->timer) clock().Cancel(*state_->timer);
    state_->timer.reset();
  }
  state_->queue.ShutDown();
}

void RateLimitingQueue::ShutDownWithDrain() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    state_->waiting.clear();
    if (state_->timer) clock().Cancel(*state_->timer);
    state_->timer.reset();
  }
  state_->queue.ShutDownWithDrain();
}

}  // namespace trelvix::kube::runtime
