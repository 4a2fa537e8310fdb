#include <fmt/format.h>

#include <algorithm>

#include "devserver/api_status.h"
#include "devserver/store.h"
#include "devserver/store_internal.h"

// Watches: where they start and the events they read.

namespace trelvix::devserver {

using nlohmann::json;
using namespace store_internal;

std::string WatchFilter::Classify(const Event& event) const {
  if (event.type_id != type_id) return "";
  if (!ns.empty() && event.ns != ns) return "";
  auto matches = [&](const json& o) {
    const json& meta = o.contains("metadata") ? o["metadata"] : json();
    return labels.Matches(meta.is_object() && meta.contains("labels") ? meta["labels"] : json()) &&
           fields.Matches(o);
  };
  bool now = matches(event.object);
  if (event.type == "MODIFIED" && !event.previous.is_null()) {
    bool before = matches(event.previous);
    if (now && before) return "MODIFIED";
    if (now) return "ADDED";
    if (before) return "DELETED";
    return "";
  }
  return now ? event.type : "";
}

Result<Store::WatchStart> Store::BeginWatch(const WatchFilter& filter, const std::string& from,
                                            std::chrono::milliseconds fresh_wait,
                                            const std::function<bool()>& wake,
                                            InitialEvents initial) const {
  std::unique_lock lock(mu_);
  WatchStart start;
  bool latest = from.empty() || from == "0";
  uint64_t position = 0;
  if (!latest) {
    if (!ParseVersion(from, position)) {
      return std::unexpected(BadRequest(fmt::format("invalid resource version: {:?}", from)));
    }
    if (initial != InitialEvents::kAll && position < history_floor_) {
      return std::unexpected(
          Expired(fmt::format("too old resource version: {} ({})", position, history_floor_)));
    }
    if (auto ok = WaitForVersionLocked(lock, position, fresh_wait, wake); !ok)
      return std::unexpected(ok.error());
  }
  if (initial == InitialEvents::kAll || (initial == InitialEvents::kLegacy && latest)) {
    auto it = types_.find(filter.type_id);
    if (it == types_.end()) return std::unexpected(PathNotFound());
    for (const auto& [key, object] : it->second.objects) {
      Event e{.type = "ADDED", .type_id = filter.type_id, .ns = key.first, .object = object};
      if (!filter.Classify(e).empty()) start.initial.push_back(object);
    }
    start.position = resource_version_;
    return start;
  }
  start.position = latest ? resource_version_ : position;
  return start;
}

std::vector<EventPtr> Store::WaitEvents(uint64_t& position,
                                        std::chrono::steady_clock::time_point deadline,
                                        const std::function<bool()>& wake, bool& expired) const {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] {
    return wake() || resource_version_ > position || position < history_floor_;
  });
  expired = position < history_floor_;
  std::vector<EventPtr> out;
  if (expired) return out;
  auto first =
      std::upper_bound(history_.begin(), history_.end(), position,
                       [](uint64_t rv, const EventPtr& e) { return rv < e->resource_version; });
  out.assign(first, history_.end());
  if (position < resource_version_) position = resource_version_;
  return out;
}

void Store::Notify() const {
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

void Store::WaitChange(uint64_t version, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& wake) const {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return resource_version_ > version || wake(); });
}

}  // namespace trelvix::devserver
