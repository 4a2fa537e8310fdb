/*
 * Keeps one process-wide request hook behind a mutex; setting it swaps a shared pointer, and an
 * empty function clears it.
 */
#include "platform/kube/client/request_metrics.h"

#include <memory>
#include <mutex>

namespace trelvix::kube::client {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const RequestMetricsHook>& Hook() {
  static std::shared_ptr<const RequestMetricsHook> hook;
  return hook;
}

}  // namespace

void SetRequestMetricsHook(RequestMetricsHook hook) {
  auto next = hook ? std::make_shared<const RequestMetricsHook>(std::move(hook)) : nullptr;
  std::lock_guard lock(Mu());
  Hook() = std::move(next);
}

void RecordRequest(std::string_view code, std::string_view method, std::string_view host) {
  // The copy keeps the hook alive if it is replaced meanwhile, and calling it unlocked lets it
  // install another hook without deadlock.
  std::shared_ptr<const RequestMetricsHook> hook;
  {
    std::lock_guard lock(Mu());
    hook = Hook();
  }
  if (hook) (*hook)(code, method, host);
}

}  // namespace trelvix::kube::client
