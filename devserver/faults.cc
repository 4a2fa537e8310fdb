/*
 * Holds the injected rules under a mutex and hands out failures, earliest added rule first, until
 * each count runs out.
 */
#include "devserver/faults.h"

namespace trelvix::devserver {

void Faults::Add(const FaultRule& rule) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{.spec = rule, .path = std::regex(rule.path), .left = rule.count});
}

std::optional<InjectedFailure> Faults::Take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!it->spec.method.empty() && it->spec.method != method) continue;
    if (!std::regex_match(path, it->path)) continue;
    InjectedFailure f{.code = it->spec.code,
                      .retry_after_seconds = it->spec.retry_after_seconds,
                      .message = it->spec.message};
    // With count 2, left goes to 1, then 0 and the rule goes; f was copied beforehand because
    // erasing invalidates the iterator.
    if (--it->left <= 0) rules_.erase(it);
    return f;
  }
  return std::nullopt;
}

void Faults::Clear() {
  {
    std::lock_guard lock(mu_);
    rules_.clear();
  }
  // drop_generation keeps its value, being a counter and not a switch.
  response_delay_ms = 0;
  stream_delay_ms = 0;
  unavailable = false;
  bookmarks_only = false;
  cut_next_events = 0;
  expired_as_http_error = false;
}

}  // namespace trelvix::devserver
