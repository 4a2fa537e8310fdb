/*
 * Keeps a process-wide table of webhook registrations, one list for each manager address. Complete
 * checks what the builder gathered before adding it, lookups return a copy of the list, and
 * forgetting a manager drops its list whole. One mutex covers all of these steps.
 */
#include "platform/kube/runtime/webhook.h"

#include <map>
#include <mutex>

namespace trelvix::kube::runtime {

namespace {

// Registrations by manager. The manager is only used as an identity, never dereferenced,
// so this holds no reference into it.
struct Records {
  std::mutex mu;
  std::map<const Manager*, std::vector<WebhookRegistration>> by_manager;
};

Records& AllRecords() {
  static Records* r = new Records();  // never destroyed: usable during static destruction
  return *r;
}

}  // namespace

Status WebhookBuilder::Complete() {
  // The type void marks a builder that has no kind yet.
  if (type_ == std::type_index(typeid(void)))
    return Fail("webhook builder: no kind given, call For first");
  if (!validating_ && !defaulting_) {
    return Failf("webhook builder: kind {} offers neither a validating nor a defaulting hook",
                 type_name_);
  }
  Records& r = AllRecords();
  std::lock_guard lock(r.mu);
  auto& list = r.by_manager[manager_];
  for (const auto& w : list) {
    // A kind is taken once per manager, even if the second builder brings only the other hook, so
    // both hooks must be given to one builder.
    if (w.type == type_) return Failf("webhook builder: kind {} is already registered", type_name_);
  }
  list.push_back({.type = type_,
                  .type_name = type_name_,
                  .validating = validating_,
                  .defaulting = defaulting_});
  return {};
}

std::vector<WebhookRegistration> RegisteredWebhooks(const Manager& manager) {
  Records& r = AllRecords();
  std::lock_guard lock(r.mu);
  auto it = r.by_manager.find(&manager);
  if (it == r.by_manager.end()) return {};
  return it->second;
}

void ForgetWebhooks(const Manager& manager) {
  Records& r = AllRecords();
  std::lock_guard lock(r.mu);
  // Entries are keyed by address, so a later manager at the same address would find this list if
  // it stayed.
  r.by_manager.erase(&manager);
}

}  // namespace trelvix::kube::runtime
