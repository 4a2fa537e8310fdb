#pragma once

// Time source of the runtime. The work queue, the rate limiters and the informer's back-off
// read time and wait only through a Clock, so tests drive them with FakeClock and never
// sleep for real.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace trelvix::kube::runtime {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  using TimerId = uint64_t;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Calls fn once at or after Now()+delay, on a thread of the clock. fn must not call back
  // into the clock's Cancel for its own id.
  virtual TimerId AfterFunc(Duration delay, std::function<void()> fn) = 0;
  // A timer that has not fired yet will not fire; true when it was still pending.
  virtual bool Cancel(TimerId id) = 0;
  // Waits for delay or until stop is requested; false when stopped.
  virtual bool SleepFor(Duration delay, std::stop_token stop) = 0;
};

// The steady clock with one timer thread, started on first use.
class RealClock final : public Clock {
 public:
  RealClock() = default;
  ~RealClock() override;
  RealClock(const RealClock&) = delete;
  RealClock& operator=(const RealClock&) = delete;

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  TimerId AfterFunc(Duration delay, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;
  bool SleepFor(Duration delay, std::stop_token stop) override;

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<TimePoint, std::pair<TimerId, std::function<void()>>> timers_;
  TimerId next_id_ = 1;
  std::jthread thread_;
};

// A clock that moves only when told. Timers fire synchronously inside Step/SetTime, in
// order of their time. With auto-advance on, SleepFor moves the time forward by the delay
// and returns at once; every such sleep is recorded.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}

  TimePoint Now() const override;
  TimerId AfterFunc(Duration delay, std::function<void()> fn) override;
  bool Cancel(TimerId id) override;
  bool SleepFor(Duration delay, std::stop_token stop) override;

  void Step(Duration d);
  void SetTime(TimePoint t);
  size_t PendingTimers() const;
  void SetAutoAdvance(bool on);
  // The delays passed to SleepFor, in order.
  std::vector<Duration> Sleeps() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_;
  std::multimap<TimePoint, std::pair<TimerId, std::function<void()>>> timers_;
  TimerId next_id_ = 1;
  bool auto_advance_ = false;
  std::vector<Duration> sleeps_;
};

// The process-wide real clock.
std::shared_ptr<Clock> DefaultClock();

}  // namespace trelvix::kube::runtime
