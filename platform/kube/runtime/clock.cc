/*
 * Runs delayed callbacks and sleeps, on real time or on time moved by hand. Both clocks keep
 * timers in a multimap ordered by due time and guarded by mu_. A due entry leaves the map and the
 * lock is dropped before its callback runs, so the callback may add timers itself. The real clock
 * fires from its own thread in Run, the fake one on the caller's thread.
 */
#include "platform/kube/runtime/clock.h"

namespace trelvix::kube::runtime {

// Joining waits for a callback in progress, so a callback must not destroy the clock; timers still
// pending are dropped.
RealClock::~RealClock() {
  if (thread_.joinable()) {
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
  }
}

Clock::TimerId RealClock::AfterFunc(Duration delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  TimerId id = next_id_++;
  timers_.emplace(Now() + delay, std::make_pair(id, std::move(fn)));
  cv_.notify_all();
  return id;
}

bool RealClock::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  // Timers are keyed by time, so finding an id takes a scan. A callback already running is no
  // longer here and yields false.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

bool RealClock::SleepFor(Duration delay, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so only the delay or a stop ends the wait, not a spurious
  // wake-up.
  cv.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

void RealClock::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      cv_.wait(lock, stop, [&] { return !timers_.empty(); });
      continue;
    }
    auto first = timers_.begin();
    if (first->first > Now()) {
      // Copied because Cancel may erase the entry while the wait has released the lock.
      TimePoint at = first->first;
      // Woken early by a new, earlier timer or by a cancel; the loop re-reads the head.
      cv_.wait_until(lock, stop, at, [&] { return timers_.empty() || timers_.begin()->first < at; });
      continue;
    }
    auto fn = std::move(first->second.second);
    timers_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::TimerId FakeClock::AfterFunc(Duration delay, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  TimerId id = next_id_++;
  // A delay of zero or less queues nothing: fn runs before the id is returned.
  if (delay <= Duration::zero()) {
    lock.unlock();
    fn();
    return id;
  }
  timers_.emplace(now_ + delay, std::make_pair(id, std::move(fn)));
  return id;
}

bool FakeClock::Cancel(TimerId id) {
  std::lock_guard lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

bool FakeClock::SleepFor(Duration delay, std::stop_token stop) {
  TimePoint until;
  {
    std::unique_lock lock(mu_);
    sleeps_.push_back(delay);
    until = now_ + delay;
    if (!auto_advance_) {
      cv_.wait(lock, stop, [&] { return now_ >= until; });
      return !stop.stop_requested();
    }
  }
  if (stop.stop_requested()) return false;
  // Called after the lock scope ends, as SetTime takes mu_ itself; due timers fire on this thread.
  SetTime(until);
  return true;
}

void FakeClock::Step(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  SetTime(target);
}

void FakeClock::SetTime(TimePoint t) {
  std::unique_lock lock(mu_);
  // Fire due timers one at a time so a timer that adds another due timer is honoured.
  while (!timers_.empty() && timers_.begin()->first <= t) {
    auto first = timers_.begin();
    // Callbacks see their own due time: moving from 0s to 10s with timers at 2s and 5s, Now()
    // gives 2s, then 5s, and 10s at the end.
    if (first->first > now_) now_ = first->first;
    auto fn = std::move(first->second.second);
    timers_.erase(first);
    lock.unlock();
    fn();
    lock.lock();
  }
  if (t > now_) now_ = t;
  cv_.notify_all();
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void FakeClock::SetAutoAdvance(bool on) {
  std::lock_guard lock(mu_);
  auto_advance_ = on;
}

std::vector<Duration> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

std::shared_ptr<Clock> DefaultClock() {
  // Allocated and never freed, so no destructor joins the timer thread during process exit.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

}  // namespace trelvix::kube::runtime
