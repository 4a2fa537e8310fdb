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
  } else {
    start.position = latest ? resource_version_ : position;
  }
  // Registered under the same lock as the start is taken, so that no event falls between.
  start.watch.reset(new Watch(*this, filter, start.position));
  watches_.push_back(start.watch.get());
  return start;
}

Store::Watch::~Watch() {
  std::lock_guard lock(store_.mu_);
  std::erase(store_.watches_, this);
}

Store::WatchRead Store::NextEvent(Watch& w, std::chrono::steady_clock::time_point deadline,
                                  const std::function<bool()>& wake) const {
  std::unique_lock lock(mu_);
  while (true) {
    if (w.fell_behind_ || w.position_ < history_floor_) {
      w.fell_behind_ = true;
      return {.position = w.position_, .fell_behind = true};
    }
    if (!w.queue_.empty()) {
      auto [type, event] = std::move(w.queue_.front());
      w.queue_.pop_front();
      w.queue_bytes_ -= event->bytes;
      uint64_t at = event->resource_version;
      return {.type = std::move(type), .event = std::move(event), .position = at};
    }
    auto next =
        std::upper_bound(history_.begin(), history_.end(), w.position_,
                         [](uint64_t rv, const EventPtr& e) { return rv < e->resource_version; });
    for (; next != history_.end(); ++next) {
      w.position_ = (*next)->resource_version;
      if (std::string type = w.filter_.Classify(**next); !type.empty())
        return {.type = std::move(type), .event = *next, .position = w.position_};
    }
    w.position_ = std::max(w.position_, resource_version_);
    if (wake() || std::chrono::steady_clock::now() >= deadline) return {.position = w.position_};
    changed_.wait_until(lock, deadline, [&] {
      return wake() || w.fell_behind_ || !w.queue_.empty() || resource_version_ > w.position_;
    });
  }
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
