/*
 * Registers the served types and turns changes into versioned events that watches read. A change
 * takes a version, is recorded with an estimate of the memory it holds, and may push the oldest
 * events out. An event that leaves goes into the queue of each open watch that selects it, has not
 * read it and still has room. Where both locks are taken, mu_ comes before history_mu_. Callers
 * waiting for a version sleep on changed_, while watches are woken through the waker thread or
 * WakeWatches.
 */
#include "devserver/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "devserver/api_status.h"
#include "devserver/object_meta.h"
#include "devserver/store_internal.h"

// The store's types, its resourceVersion counter and the event history.

namespace trelvix::devserver {

using nlohmann::json;
using namespace store_internal;

namespace store_internal {

json WithVersion(json object, const ResourceType& type, const std::string& version) {
  object["apiVersion"] = type.ApiVersion(version);
  object["kind"] = type.kind;
  return object;
}

bool Deleting(const json& object) { return !MetaString(object, "deletionTimestamp").empty(); }

// A missing or non-array list counts as no finalizers, and entries that are not strings are
// skipped. The contains check has to come first, because operator[] on a const json must not be
// given an absent key.
std::vector<std::string> Finalizers(const json& object) {
  std::vector<std::string> out;
  if (!object.contains("metadata")) return out;
  auto f = object["metadata"].find("finalizers");
  if (f == object["metadata"].end() || !f->is_array()) return out;
  for (const auto& v : *f) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The whole text must be a number that fits: "", "12a" and anything above 2^64-1 are refused. For
// "12a" `out` is already 12 when false comes back, so callers must look at the result first.
bool ParseVersion(const std::string& text, uint64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

bool IsCustom(const ResourceType& type) { return !type.group.empty(); }

// Estimates the block an allocation of n bytes takes: 8 bytes of overhead, rounded up to a
// multiple of 16, at least 32. For n = 40, 63 is rounded down to 48.
size_t Heap(size_t n) { return std::max<size_t>(32, (n + 8 + 15) & ~size_t{15}); }

// Up to 15 characters are taken to sit inside the string object itself and cost nothing more;
// beyond that the terminator is counted too.
size_t Chars(const std::string& s) { return s.capacity() > 15 ? Heap(s.capacity() + 1) : 0; }

// Counts only what the value points to, since its own bytes belong to whatever holds it: the tree
// node, the array's buffer or the Event.
size_t JsonFootprint(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      const auto& members = value.get_ref<const json::object_t&>();
      // Each member is a tree node: its links and colour, the key and the value.
      size_t n = Heap(sizeof(json::object_t));
      for (const auto& [key, v] : members)
        n += Heap(4 * sizeof(void*) + sizeof(key) + sizeof(v)) + Chars(key) + JsonFootprint(v);
      return n;
    }
    case json::value_t::array: {
      const auto& items = value.get_ref<const json::array_t&>();
      size_t n = Heap(sizeof(json::array_t));
      // Capacity, not size: reserved but unused elements hold memory too.
      if (items.capacity() > 0) n += Heap(items.capacity() * sizeof(json));
      for (const auto& v : items) n += JsonFootprint(v);
      return n;
    }
    case json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      return Heap(sizeof(std::string)) + Chars(s);
    }
    case json::value_t::binary: {
      const auto& b = value.get_ref<const json::binary_t&>();
      return Heap(sizeof(json::binary_t)) + (b.capacity() > 0 ? Heap(b.capacity()) : 0);
    }
    default:
      return 0;  // numbers, booleans and null live in the value itself
  }
}

uint64_t ClockVersion() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace store_internal

std::string TypeId(const ResourceType& type) { return type.group + "/" + type.plural; }

Store::Store(StoreOptions options) : options_(options), history_bound_(options.history_bytes) {
  waker_ = std::thread([this] { WakeWatchesOnEvents(); });
  // NextVersionLocked increments before it answers, so the counter starts one below: with 1000
  // configured it is set to 999 and the first version handed out is 1000.
  resource_version_ =
      options_.first_resource_version > 0 ? options_.first_resource_version - 1 : ClockVersion();
  history_floor_ = resource_version_;
  history_version_ = resource_version_;
  (void)AddType(NamespaceType());
  for (const char* ns : {"default", "kube-system", "kube-public"}) {
    (void)Create(NamespaceType(), "v1", "", json{{"metadata", {{"name", ns}}}});
  }
}

Status Store::AddType(const ResourceType& type) {
  std::lock_guard lock(mu_);
  std::string id = TypeId(type);
  if (types_.contains(id)) return Failf("resource {} is served already", type.Resource());
  types_[id].type = type;
  return {};
}

const ResourceType* Store::FindType(const std::string& group, const std::string& version,
                                    const std::string& plural) const {
  std::lock_guard lock(mu_);
  auto it = types_.find(group + "/" + plural);
  if (it == types_.end() || !it->second.type.Serves(version)) return nullptr;
  // Map nodes do not move when other types are added, so the pointer outlives the lock.
  return &it->second.type;
}

std::vector<ResourceType> Store::Types() const {
  std::lock_guard lock(mu_);
  std::vector<ResourceType> out;
  for (const auto& [id, e] : types_) out.push_back(e.type);
  return out;
}

// Takes no lock itself; the caller holds mu_.
Store::TypeEntry* Store::Entry(const ResourceType& type) {
  auto it = types_.find(TypeId(type));
  return it == types_.end() ? nullptr : &it->second;
}

const Store::TypeEntry* Store::Entry(const ResourceType& type) const {
  auto it = types_.find(TypeId(type));
  return it == types_.end() ? nullptr : &it->second;
}

uint64_t Store::NextVersionLocked() { return ++resource_version_; }

// Stamps the event with the counter as it stands, so the change must have taken its version first.
// Building and measuring the event happen before history_mu_ is taken, which keeps readers out
// only for the push and the trim.
void Store::RecordLocked(const std::string& type, const TypeEntry& entry, const std::string& ns,
                         const json& object, json previous) {
  auto e = std::make_shared<Event>();
  e->type = type;
  e->resource_version = resource_version_;
  e->type_id = TypeId(entry.type);
  e->ns = ns;
  e->object = object;
  e->previous = std::move(previous);
  e->bytes = sizeof(Event) + Chars(e->type) + Chars(e->type_id) + Chars(e->ns) +
             JsonFootprint(e->object) + JsonFootprint(e->previous);
  e->encoded.CountIn(&encoded_bytes_);
  {
    std::lock_guard history(history_mu_);
    // Read before the move on the next line empties `e`.
    history_bytes_ += e->bytes;
    history_.push_back(std::move(e));
    history_version_ = resource_version_;
    TrimLocked();
  }
  changed_.notify_all();
  RecordedEvent();
}

// Under history_mu_ too.
void Store::TrimLocked() {
  // The newest event stays past the byte bound, so that a watch at the version before it
  // still sees it.
  while (history_.size() > options_.event_window ||
         (history_.size() > 1 && HistoryBytes() > options_.history_bytes)) {
    // The event count has no such exception: a window of 0 empties the history.
    DropOldestLocked();
  }
}

size_t Store::HistoryBytes() const {
  // Without the clamp, a sum briefly below zero would become a huge size_t and trim the history
  // down to one event.
  return history_bytes_.load() + static_cast<size_t>(std::max<int64_t>(0, encoded_bytes_.load()));
}

void Store::TrimEncoded() {
  // A writer trims as it records; this is for the lines made since. One watch at a time, and
  // none while the history is within its bound (most calls).
  if (HistoryBytes() <= history_bound_.load() || trimming_.exchange(true)) return;
  {
    std::lock_guard lock(mu_);
    std::lock_guard history(history_mu_);
    TrimLocked();
  }
  trimming_ = false;
}

// The history must not be empty. Events leave oldest first, so moving a watch's position to each
// one in turn skips none.
void Store::DropOldestLocked() {
  EventPtr e = std::move(history_.front());
  history_.pop_front();
  // A watch starting from exactly this version can still be served, as every later event is kept.
  history_floor_ = e->resource_version;
  history_bytes_ -= e->bytes;
  const size_t bytes = e->bytes + e->encoded.Uncount();
  DroppedLocked(bytes);
  // A watch that has read past it loses nothing; one that has not keeps it, within its
  // bound, since the history is no longer there to read it from. Watches keep up, as a rule:
  // for most this is one comparison.
  for (Watch* w : watches_) {
    if (w->fell_behind_ || w->position_ >= e->resource_version) continue;
    // Moved even when the filter rejects the event, which then counts as read.
    w->position_ = e->resource_version;
    std::string type = w->filter_.Classify(*e);
    if (type.empty()) continue;
    // An empty queue takes one event of whatever size. With watch_events at 1000, the event that
    // finds 1000 queued ends the watch instead, and its queue is freed at once.
    if (!w->queue_.empty() && (w->queue_.size() >= options_.watch_events ||
                               w->queue_bytes_ + bytes > options_.watch_bytes)) {
      w->fell_behind_ = true;
      DroppedLocked(w->queue_bytes_);
      w->queue_.clear();
      w->queue_bytes_ = 0;
      continue;
    }
    // Each queue is charged the full size, though the event itself is shared.
    w->queue_bytes_ += bytes;
    w->queue_.push_back({.type = std::move(type), .event = e, .bytes = bytes});
  }
}

uint64_t Store::CurrentResourceVersion() const {
  std::lock_guard lock(mu_);
  return resource_version_;
}

void Store::Compact() {
  std::lock_guard lock(mu_);
  {
    std::lock_guard history(history_mu_);
    while (!history_.empty()) DropOldestLocked();
    // Set from the counter, not from the last event dropped, so it also holds when the history was
    // empty already.
    history_floor_ = resource_version_;
    history_version_ = resource_version_;
    // Each open watch has read or kept every event there was.
    for (Watch* w : watches_) w->position_ = std::max(w->position_, history_floor_);
  }
  changed_.notify_all();
  WakeWatches();
}

void Store::SetEventWindow(size_t events) {
  std::lock_guard lock(mu_);
  options_.event_window = events;
  {
    std::lock_guard history(history_mu_);
    TrimLocked();
  }
  changed_.notify_all();
  WakeWatches();
}

void Store::SetHistoryBytes(size_t bytes) {
  std::lock_guard lock(mu_);
  options_.history_bytes = bytes;
  // TrimEncoded compares against this copy without mu_, so both must change together.
  history_bound_ = bytes;
  {
    std::lock_guard history(history_mu_);
    TrimLocked();
  }
  changed_.notify_all();
  WakeWatches();
}

// The wait releases `lock`, so whatever the caller read under it before may have changed on
// return. `wake` may be empty; when it ends the wait early, the outcome still depends on the
// version alone.
Status Store::WaitForVersionLocked(std::unique_lock<std::mutex>& lock, uint64_t want,
                                   std::chrono::milliseconds wait,
                                   const std::function<bool()>& wake) const {
  if (want <= resource_version_) return {};
  changed_.wait_for(lock, wait, [&] { return resource_version_ >= want || (wake && wake()); });
  // With `want` 120 and the counter still at 100 this falls through, and the error carries both
  // numbers.
  if (want <= resource_version_) return {};
  return std::unexpected(TooLargeResourceVersion(want, resource_version_));
}

}  // namespace trelvix::devserver
