#pragma once

// Rate limiters for the work queue: each answers how long an item should wait before it is
// added again. Small types behind one interface, combined with MaxOf.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kube/runtime/clock.h"

namespace trelvix::kube::runtime {

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // The delay for this attempt of item; each call counts as a failure of it.
  virtual Duration When(const std::string& item) = 0;
  // The item succeeded: its failure history is dropped.
  virtual void Forget(const std::string& item) = 0;
  virtual int NumRequeues(const std::string& item) = 0;
};

// base * 2^failures, capped at max_delay.
class ItemExponentialRateLimiter final : public RateLimiter {
 public:
  ItemExponentialRateLimiter(Duration base, Duration max_delay) : base_(base), max_(max_delay) {}
  Duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  int NumRequeues(const std::string& item) override;

 private:
  std::mutex mu_;
  std::map<std::string, int> failures_;
  Duration base_;
  Duration max_;
};

// A token bucket shared by all items: `qps` tokens a second, at most `burst` saved. Each
// When reserves one token and returns how long until it is available.
class BucketRateLimiter final : public RateLimiter {
 public:
  BucketRateLimiter(double qps, int burst, std::shared_ptr<Clock> clock = DefaultClock());
  Duration When(const std::string& item) override;
  void Forget(const std::string&) override {}
  int NumRequeues(const std::string&) override { return 0; }

 private:
  std::mutex mu_;
  double qps_;
  double burst_;
  double tokens_;
  TimePoint last_;
  std::shared_ptr<Clock> clock_;
};

// The longest delay of its members; every member sees every call.
class MaxOfRateLimiter final : public RateLimiter {
 public:
  explicit MaxOfRateLimiter(std::vector<std::unique_ptr<RateLimiter>> limiters)
      : limiters_(std::move(limiters)) {}
  Duration When(const std::string& item) override;
  void Forget(const std::string& item) override;
  int NumRequeues(const std::string& item) override;

 private:
  std::vector<std::unique_ptr<RateLimiter>> limiters_;
};

// Per-item back-off from 5 ms doubling to 1000 s, combined with 10 adds a second overall
// with a burst of 100.
std::unique_ptr<RateLimiter> DefaultControllerRateLimiter(std::shared_ptr<Clock> clock = DefaultClock());

}  // namespace trelvix::kube::runtime
