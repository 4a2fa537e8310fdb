/*
 * Works out how long an item must wait before it is queued again. One limiter backs off per item,
 * one spends tokens from a bucket shared by all items, and one combines others by taking the
 * longest delay. When changes state on each call, so it must be called once per attempt; Forget
 * resets only the per-item history.
 */
#include "platform/kube/runtime/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace trelvix::kube::runtime {

Duration ItemExponentialRateLimiter::When(const std::string& item) {
  std::lock_guard lock(mu_);
  // Post-increment makes the first delay the base itself. With 5 ms and a 1000 s cap: 5, 10, 20 ms
  // and so on up to 655.36 s on the 18th call, then the cap.
  int exp = failures_[item]++;
  // Doubles as a double so a long failure history cannot overflow the shift.
  double delay = static_cast<double>(base_.count()) * std::pow(2.0, exp);
  // Compared before the cast, since converting a double too large for the integer type is
  // undefined.
  if (delay >= static_cast<double>(max_.count())) return max_;
  return Duration(static_cast<Duration::rep>(delay));
}

void ItemExponentialRateLimiter::Forget(const std::string& item) {
  std::lock_guard lock(mu_);
  failures_.erase(item);
}

int ItemExponentialRateLimiter::NumRequeues(const std::string& item) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(item);
  return it == failures_.end() ? 0 : it->second;
}

// The bucket starts full. last_ is declared before clock_, so the clock is read before the pointer
// is moved from.
BucketRateLimiter::BucketRateLimiter(double qps, int burst, std::shared_ptr<Clock> clock)
    : qps_(qps), burst_(burst), tokens_(burst), last_(clock->Now()), clock_(std::move(clock)) {}

Duration BucketRateLimiter::When(const std::string&) {
  std::lock_guard lock(mu_);
  TimePoint now = clock_->Now();
  if (now > last_) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + elapsed * qps_);
    last_ = now;
  }
  // Reserving drives the balance negative: later callers wait behind earlier ones.
  tokens_ -= 1.0;
  if (tokens_ >= 0.0) return Duration::zero();
  if (qps_ <= 0.0) return std::chrono::hours(24 * 365);
  // With 10 tokens a second and an empty bucket, the next call leaves -1 and waits 0.1 s, the one
  // after it 0.2 s.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-tokens_ / qps_));
}

Duration MaxOfRateLimiter::When(const std::string& item) {
  Duration longest = Duration::zero();
  // No early exit: each limiter has to record the attempt, even if its delay does not win.
  for (auto& l : limiters_) longest = std::max(longest, l->When(item));
  return longest;
}

void MaxOfRateLimiter::Forget(const std::string& item) {
  for (auto& l : limiters_) l->Forget(item);
}

int MaxOfRateLimiter::NumRequeues(const std::string& item) {
  int most = 0;
  for (auto& l : limiters_) most = std::max(most, l->NumRequeues(item));
  return most;
}

std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(std::shared_ptr<Clock> clock) {
  std::vector<std::unique_ptr<RateLimiter>> v;
  v.push_back(std::make_unique<ItemExponentialRateLimiter>(std::chrono::milliseconds(5),
                                                           std::chrono::seconds(1000)));
  v.push_back(std::make_unique<BucketRateLimiter>(10.0, 100, std::move(clock)));
  return std::make_unique<MaxOfRateLimiter>(std::move(v));
}

}  // namespace trelvix::kube::runtime
