#include <fmt/format.h>
#include <linux/futex.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <shared_mutex>
#include <thread>

#include "devserver/api_status.h"
#include "devserver/store.h"
#include "devserver/store_internal.h"

// Watches: where they start and the events they read.

namespace trelvix::devserver {

using nlohmann::json;
using namespace store_internal;

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

uint32_t* FutexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Sleeps while `word` still holds `seen`, up to `wait`; a change, a wake or a signal ends it.
void FutexWait(std::atomic<uint32_t>& word, uint32_t seen, std::chrono::nanoseconds wait) {
  wait = std::clamp<std::chrono::nanoseconds>(wait, std::chrono::nanoseconds(0),
                                              std::chrono::hours(1));
  timespec relative{.tv_sec = static_cast<time_t>(wait.count() / 1000000000),
                    .tv_nsec = static_cast<long>(wait.count() % 1000000000)};
  syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
}

}  // namespace

WriterFirstLock::WriterFirstLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}
WriterFirstLock::~WriterFirstLock() { pthread_rwlock_destroy(&lock_); }
void WriterFirstLock::lock() { pthread_rwlock_wrlock(&lock_); }
void WriterFirstLock::unlock() { pthread_rwlock_unlock(&lock_); }
void WriterFirstLock::lock_shared() { pthread_rwlock_rdlock(&lock_); }
void WriterFirstLock::unlock_shared() { pthread_rwlock_unlock(&lock_); }

void EventEncodings::Keep(size_t bytes) const {
  // Whichever of this and Uncount comes first, the bytes end up in `total_` exactly while
  // the event is in the history.
  uint64_t before = kept_.fetch_add(bytes);
  if ((before & kUncounted) == 0 && total_ != nullptr) total_->fetch_add(bytes);
}

size_t EventEncodings::Uncount() const {
  uint64_t before = kept_.fetch_or(kUncounted);
  size_t kept = before & ~kUncounted;
  if ((before & kUncounted) == 0 && total_ != nullptr) total_->fetch_sub(kept);
  return kept;
}

EventEncodings::Bytes EventEncodings::Find(std::string_view key) const {
  for (Slot* s = first_.load(std::memory_order_acquire); s != nullptr; s = s->next.get()) {
    if (s->key == key) return s->ready.load(std::memory_order_acquire) ? s->bytes : nullptr;
  }
  return nullptr;
}

EventEncodings::Bytes EventEncodings::Get(std::string_view key,
                                          const std::function<std::string()>& make) const {
  auto find = [key](Slot* s) {
    while (s != nullptr && s->key != key) s = s->next.get();
    return s;
  };
  Slot* slot = find(first_.load(std::memory_order_acquire));
  if (slot == nullptr) {
    std::lock_guard lock(mu_);
    slot = find(first_.load(std::memory_order_relaxed));
    // Out of the history, the event is only in the queues of watches behind it: each makes
    // its line for itself (below), and nothing outlives the write.
    if (slot == nullptr && (kept_.load() & kUncounted) == 0) {
      auto made = std::make_unique<Slot>(key);
      made->next = std::move(slots_);
      slots_ = std::move(made);
      slot = slots_.get();
      first_.store(slot, std::memory_order_release);
      Keep(Heap(sizeof(Slot)) + Chars(slot->key));
    }
  }
  if (slot == nullptr) {
    made_++;
    return std::make_shared<const std::string>(make());
  }
  std::call_once(slot->once, [&] {
    slot->bytes = std::make_shared<const std::string>(make());
    // The string and its control block are one block, its characters another.
    Keep(Heap(sizeof(std::string) + 2 * sizeof(long)) + Chars(*slot->bytes));
    made_++;
    slot->ready.store(true, std::memory_order_release);
  });
  return slot->bytes;
}

std::string WatchFilter::Classify(const Event& event) const {
  if (event.type_id != type_id) return "";
  if (!ns.empty() && event.ns != ns) return "";
  // Every watch runs this on every event of its type: it reads the object in place, never a
  // copy of its metadata.
  static const json kNone;
  auto matches = [&](const json& o) {
    const json* labels_of = &kNone;
    if (auto meta = o.find("metadata"); meta != o.end() && meta->is_object()) {
      if (auto l = meta->find("labels"); l != meta->end()) labels_of = &*l;
    }
    return labels.Matches(*labels_of) && fields.Matches(o);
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
  std::lock_guard history(history_mu_);
  watches_.push_back(start.watch.get());
  open_watches_ = watches_.size();
  return start;
}

Store::Watch::~Watch() {
  std::lock_guard lock(store_.history_mu_);
  std::erase(store_.watches_, this);
  store_.open_watches_ = store_.watches_.size();
}

Store::WatchRead Store::NextEvents(Watch& w, std::chrono::steady_clock::time_point deadline,
                                   const std::function<bool()>& wake, size_t most) const {
  most = std::max<size_t>(most, 1);
  std::vector<EventPtr> taken;
  while (true) {
    // Read before looking, so that an event added after the look ends the wait below.
    uint32_t seen = published_.load();
    WatchRead out;
    taken.clear();
    {
      std::shared_lock lock(history_mu_);
      if (w.fell_behind_ || w.position_ < history_floor_) {
        w.fell_behind_ = true;
        return {.position = w.position_, .fell_behind = true};
      }
      if (!w.queue_.empty()) {
        while (!w.queue_.empty() && out.events.size() < most) {
          auto& [type, event, bytes] = w.queue_.front();
          w.queue_bytes_ -= bytes;
          // Its memory goes once it is written, unless the history still holds it.
          DroppedLocked(bytes);
          out.events.push_back({.type = std::move(type), .event = std::move(event)});
          w.queue_.pop_front();
        }
        out.position = out.events.back().event->resource_version;
        return out;
      }
      // Taken is read: position_ moves past them now, so that the history dropping one of
      // them meanwhile does not queue it again.
      auto next =
          std::upper_bound(history_.begin(), history_.end(), w.position_,
                           [](uint64_t rv, const EventPtr& e) { return rv < e->resource_version; });
      for (; next != history_.end() && taken.size() < most; ++next) taken.push_back(*next);
      w.position_ =
          taken.empty() ? std::max(w.position_, history_version_) : taken.back()->resource_version;
      out.position = w.position_;
    }
    // Which of them the watch selects, and as what, outside the lock: events never change.
    for (EventPtr& e : taken) {
      if (std::string type = w.filter_.Classify(*e); !type.empty())
        out.events.push_back({.type = std::move(type), .event = std::move(e)});
    }
    if (!out.events.empty()) return out;
    if (!taken.empty()) continue;
    auto now = std::chrono::steady_clock::now();
    if (wake() || now >= deadline) return out;
    FutexWait(published_, seen, deadline - now);
  }
}

// How long the waker waits after waking the watches before it wakes them again, for each
// open watch: about what waking one and its write cost, so that under a burst of writes the
// watches take at most about half of the server's time and the writers the rest. A watch sees
// an event this much later at most, and only while events keep coming.
constexpr auto kWakeIntervalPerWatch = std::chrono::microseconds(20);
constexpr auto kLongestWakeInterval = std::chrono::milliseconds(20);

void Store::RecordedEvent() {
  recorded_.fetch_add(1);
  syscall(SYS_futex, FutexWord(recorded_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Memory freed is kept by the allocator in the arena of the thread that took it, and a
// connection's thread has an arena of its own: what the lines and objects of large events took
// stays resident after they are dropped, up to the largest the history and each watch's queue
// ever were, well past their bounds. The waker gives it back (malloc_trim) once this much was
// dropped or taken from a queue, at most once in kTrimInterval while events come, and once
// they have stopped for that long.
constexpr size_t kLargeEventBytes = size_t{64} << 10;
constexpr size_t kTrimAfterBytes = size_t{32} << 20;
constexpr auto kTrimInterval = std::chrono::seconds(1);

void Store::DroppedLocked(size_t bytes) const {
  if (bytes >= kLargeEventBytes) dropped_large_.fetch_add(bytes, std::memory_order_relaxed);
}

void Store::WakeWatchesOnEvents() {
  uint32_t seen = recorded_.load();
  auto last_trim = std::chrono::steady_clock::now();
  while (!closing_.load()) {
    bool to_trim = dropped_large_.load(std::memory_order_relaxed) > 0;
    FutexWait(recorded_, seen, to_trim ? kTrimInterval : std::chrono::hours(1));
    uint32_t now = recorded_.load();
    auto at = std::chrono::steady_clock::now();
    // Quiet for a moment after drops, or a burst that dropped much: not more often than the
    // interval, so that a burst of writes pays at most one walk of the arenas a second.
    if (to_trim && at - last_trim >= kTrimInterval &&
        (now == seen || dropped_large_.load(std::memory_order_relaxed) >= kTrimAfterBytes)) {
      dropped_large_.store(0, std::memory_order_relaxed);
      malloc_trim(0);
      last_trim = std::chrono::steady_clock::now();
    }
    if (now == seen) continue;
    seen = now;
    WakeWatches();
    std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
        kWakeIntervalPerWatch * open_watches_.load(), kLongestWakeInterval));
  }
}

Store::~Store() {
  closing_ = true;
  RecordedEvent();
  waker_.join();
}

void Store::WakeWatches() const {
  published_.fetch_add(1);
  syscall(SYS_futex, FutexWord(published_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void Store::ExpireWatchesLocked() {
  {
    std::lock_guard history(history_mu_);
    for (const EventPtr& e : history_) e->encoded.Uncount();
    history_.clear();
    history_bytes_ = 0;
    history_floor_ = resource_version_;
    history_version_ = resource_version_;
    for (Watch* w : watches_) {
      w->fell_behind_ = true;
      w->queue_.clear();
      w->queue_bytes_ = 0;
    }
  }
  WakeWatches();
}

void Store::Notify() const {
  {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
  WakeWatches();
}

void Store::WaitChange(uint64_t version, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& wake) const {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return resource_version_ > version || wake(); });
}

}  // namespace trelvix::devserver
