#pragma once

#include <chrono>
#include <functional>

namespace trelvix::kube::client {

// Wall clock, injectable so credential caching can be tested without sleeping.
using Clock = std::function<std::chrono::system_clock::time_point()>;

inline std::chrono::system_clock::time_point SystemNow() {
  return std::chrono::system_clock::now();
}

}  // namespace trelvix::kube::client
