#pragma once

// The objects of the server, in memory, behind one lock. Every change takes the next value
// of one global resourceVersion counter and is kept in an event history, bounded in events
// and in bytes, that watches read from; what it drops before an open watch has read it stays
// in that watch's own bounded queue. Watches read the history under a lock of its own, held
// only to take the events they have not read: choosing which of them to send and encoding
// them happen outside any lock, and a thread of the store wakes them, so that a writer waits
// for no watch beyond the reads under way.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "devserver/json_patch.h"
#include "devserver/resource_type.h"
#include "devserver/selector.h"
#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

struct StoreOptions {
  // How many events the history keeps; a watch from an older version gets 410 Expired.
  size_t event_window = 10000;
  // How many bytes of memory the history's events may hold, the oldest dropped first: each
  // keeps its object and the object before the change, so one large object rewritten often
  // would otherwise fill the window at its size. The newest event stays, however large.
  size_t history_bytes = size_t{128} << 20;
  // What an open watch keeps for itself of the events it selects that the history dropped
  // before the watch read them, counted as the history counts them; at least one. A watch
  // that falls further behind is ended with 410 Expired, and its client lists again.
  size_t watch_events = 1000;
  size_t watch_bytes = size_t{64} << 20;
  // Create a missing namespace when an object is created in it (the real server refuses
  // with 404; that is the default).
  bool implicit_namespaces = false;
  // Where resourceVersions start; 0 takes the microseconds since the epoch, so that a fresh
  // start never hands out a version an earlier run did.
  uint64_t first_resource_version = 0;
};

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  int64_t limit = 0;  // 0: everything
  std::string continue_token;
  // "" or "0": the latest. A version the store has not reached is waited for up to
  // `fresh_wait`, then refused as too large.
  std::string resource_version;
  // "", "NotOlderThan" (the latest once `resource_version` is reached) or "Exact" (the
  // state at `resource_version`, or 410 when the history no longer reaches back to it).
  std::string resource_version_match;
  std::chrono::milliseconds fresh_wait{0};
};

struct GetOptions {
  // "" or "0": the latest; otherwise the latest once the store has reached this version,
  // waited for up to `fresh_wait`, then refused as too large.
  std::string resource_version;
  std::chrono::milliseconds fresh_wait{0};
};

enum class PatchType { kMerge, kJson };

// What to do with fields the schema does not know (the fieldValidation parameter).
enum class FieldValidation { kIgnore, kWarn, kStrict };

struct WriteOptions {
  // dryRun=All: checked and answered in full, but nothing is stored, no event is sent and
  // no resourceVersion is used.
  bool dry_run = false;
  FieldValidation field_validation = FieldValidation::kWarn;  // the server's default
  std::vector<std::string>* warnings = nullptr;               // receives Warn's texts
  // Member names the request body gave twice (DecodedBody::duplicate_fields): refused under
  // Strict and warned of under Warn, with the unknown fields.
  std::vector<std::string> duplicate_fields;
  // The body of a create or update as sent, which some refusals quote, as a real server's
  // decoder does; empty: the text of the object given.
  std::string_view body;
  // Strict decoding errors found before the object's own (a JSON patch's), as worded.
  std::vector<std::string> strict_errors;
};

// What a real server's storage takes in one write (etcd's default request limit, 1.5 MiB): a
// larger object, counted as it would be stored there, is refused with a 500
// "etcdserver: request is too large".
inline constexpr size_t kStorageRequestLimit = 1572864;

// Bytes made from an event once and shared by every watch that sends them, as a real
// server's watch cache keeps one serialization per encoder: each filled on first use under
// its own once-flag, never under the store's lock. What they keep counts in the history's
// bytes while the event is in the history; once it has left, what is made is not kept.
class EventEncodings {
 public:
  using Bytes = std::shared_ptr<const std::string>;
  EventEncodings() = default;
  EventEncodings(const EventEncodings&) = delete;
  EventEncodings& operator=(const EventEncodings&) = delete;

  // Adds what it keeps to `total` from now on; set before the event is published.
  void CountIn(std::atomic<int64_t>* total) { total_ = total; }
  // Its event left the history: takes what it keeps out of `total`, keeps nothing made from
  // now on, and answers the bytes it still keeps (the lines made before).
  size_t Uncount() const;
  // The bytes under `key`, made by `make` by the first caller for that key; later and
  // concurrent callers get the same bytes.
  Bytes Get(std::string_view key, const std::function<std::string()>& make) const;
  // The bytes under `key` if they are made already, or null.
  Bytes Find(std::string_view key) const;
  // How many times `make` ran, and the memory of what it keeps.
  size_t Made() const { return made_.load(); }
  size_t Kept() const { return kept_.load() & ~kUncounted; }

 private:
  struct Slot {
    explicit Slot(std::string_view k) : key(k) {}
    std::string key;
    std::once_flag once;
    Bytes bytes;
    std::atomic<bool> ready{false};  // bytes are set
    std::unique_ptr<Slot> next;      // set before the slot is published, never changed after
  };
  static constexpr uint64_t kUncounted = uint64_t{1} << 63;
  void Keep(size_t bytes) const;

  // Hundreds of watches look up the same event at once: they walk the slots without a lock,
  // which only adding one takes.
  mutable std::mutex mu_;
  mutable std::unique_ptr<Slot> slots_;  // written under mu_
  mutable std::atomic<Slot*> first_{nullptr};
  mutable std::atomic<size_t> made_{0};
  // The memory kept, and kUncounted once the event left the history.
  mutable std::atomic<uint64_t> kept_{0};
  std::atomic<int64_t>* total_ = nullptr;
};

struct Event {
  std::string type;  // ADDED, MODIFIED, DELETED
  uint64_t resource_version = 0;
  std::string type_id;  // "<group>/<plural>"
  std::string ns;
  nlohmann::json object;
  // The object before a MODIFIED or DELETED change; null for ADDED. Lists at an older
  // version are rebuilt from it.
  nlohmann::json previous;
  size_t bytes = 0;  // the memory the event holds but for `encoded`
  // The lines the watches it went to asked for (WatchStream's), one per form and event type
  // sent; counted in the history's bytes beside `bytes`.
  EventEncodings encoded;
};
using EventPtr = std::shared_ptr<const Event>;

// What a watch asks for.
struct WatchFilter {
  std::string type_id;
  std::string ns;  // "" for all namespaces
  LabelSelector labels;
  FieldSelector fields;
  // The event as the watcher should see it ("" when it should not see it at all): a change
  // that moves an object into or out of the selection is an ADDED or DELETED.
  std::string Classify(const Event& event) const;
};

// A reader-writer lock that lets a waiting writer in before new readers: hundreds of watches
// reading the history keep a write waiting only for the reads under way.
class WriterFirstLock {
 public:
  WriterFirstLock();
  ~WriterFirstLock();
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};

class Store {
 public:
  explicit Store(StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Registers a resource; namespaces are registered already, with default, kube-system and
  // kube-public.
  Status AddType(const ResourceType& type);
  // The type serving group/version/plural, or nullptr. Types are only ever added, and never
  // change once added, so the pointer stays valid as long as the store: a request does not
  // copy the type with its schemas.
  const ResourceType* FindType(const std::string& group, const std::string& version,
                               const std::string& plural) const;
  std::vector<ResourceType> Types() const;

  // All operations take the version of the request's path and answer in it. `ns` is ""
  // for a cluster-scoped type.
  Result<nlohmann::json> Create(const ResourceType& type, const std::string& version,
                                const std::string& ns, nlohmann::json object,
                                const WriteOptions& write = {});
  Result<nlohmann::json> Get(const ResourceType& type, const std::string& version,
                             const std::string& ns, const std::string& name,
                             const GetOptions& options = {}) const;
  Result<nlohmann::json> List(const ResourceType& type, const std::string& version,
                              const std::string& ns, const ListOptions& options) const;
  // Replace; metadata.resourceVersion must match the stored one. Custom resources refuse an
  // update without it (422); namespaces take it as unconditional. With `status_only` only
  // the status changes (the status subresource).
  Result<nlohmann::json> Update(const ResourceType& type, const std::string& version,
                                const std::string& ns, const std::string& name,
                                nlohmann::json object, bool status_only = false,
                                const WriteOptions& write = {});
  Result<nlohmann::json> Patch(const ResourceType& type, const std::string& version,
                               const std::string& ns, const std::string& name, PatchType patch_type,
                               const nlohmann::json& patch, bool status_only = false,
                               const WriteOptions& write = {});
  // A JSON patch as read from the request; its strict decoding errors come first.
  Result<nlohmann::json> Patch(const ResourceType& type, const std::string& version,
                               const std::string& ns, const std::string& name,
                               const JsonPatch& patch, bool status_only = false,
                               const WriteOptions& write = {});
  // Delete with finalizers: while metadata.finalizers is not empty the object stays, marked
  // with deletionTimestamp, and is the answer. An object removed at once is answered, as by
  // the real server for custom resources, with a Success Status naming it (details name,
  // group, kind = plural, uid). `options` is a DeleteOptions body (preconditions) or null.
  // A namespace turns Terminating, its objects are deleted, and it goes with the last one;
  // the answer is the namespace.
  Result<nlohmann::json> Delete(const ResourceType& type, const std::string& version,
                                const std::string& ns, const std::string& name,
                                const nlohmann::json& options, const WriteOptions& write = {});

  uint64_t CurrentResourceVersion() const;
  // Forgets the whole event history: a watch from any earlier version gets 410.
  void Compact();
  void SetEventWindow(size_t events);
  void SetHistoryBytes(size_t bytes);
  // The memory the history holds, its events' lines included, as its bound counts it.
  size_t HistoryBytes() const;
  // Drops the oldest events while the lines watches made put the history over its bound: a
  // watch calls it after it encoded, so that the bound holds between writes too.
  void TrimEncoded();

  // An open watch, from BeginWatch until its handle goes: where it has read to, and the
  // events it selects that the history dropped before it read them.
  class Watch {
   public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    friend class Store;
    Watch(const Store& store, WatchFilter filter, uint64_t position)
        : store_(store), filter_(std::move(filter)), position_(position) {}
    const Store& store_;
    const WatchFilter filter_;
    // Under the store's history_mu_ (its own reader holds it shared):
    uint64_t position_;  // every event up to here was read, or is in queue_
    struct Queued {
      std::string type;  // as the watch sees the event
      EventPtr event;
      size_t bytes;  // as counted when it left the history
    };
    std::deque<Queued> queue_;
    size_t queue_bytes_ = 0;
    bool fell_behind_ = false;
  };

  // Watch support. Begin answers the objects to send first as ADDED, the version the watch
  // reads on from and the watch, which from then on keeps every later event it selects.
  // 410 when the history no longer reaches back to that version.
  struct WatchStart {
    std::vector<nlohmann::json> initial;
    uint64_t position = 0;
    std::shared_ptr<Watch> watch;
  };
  // Which objects a watch gets first (its sendInitialEvents): kLegacy (not given) all of them
  // when `from` is empty or "0" and none otherwise; kAll (true) all of them as they are
  // once the store has reached `from`, with no history needed; kNone (false) none.
  enum class InitialEvents { kLegacy, kAll, kNone };
  // A `from` the store has not reached is waited for up to `fresh_wait` (or until `wake`),
  // then refused with 504 "Too large resource version", as by the real server.
  Result<WatchStart> BeginWatch(const WatchFilter& filter, const std::string& from,
                                std::chrono::milliseconds fresh_wait = {},
                                const std::function<bool()>& wake = {},
                                InitialEvents initial = InitialEvents::kLegacy) const;

  struct WatchEvent {
    std::string type;  // as the watch sees the event
    EventPtr event;
  };
  struct WatchRead {
    std::vector<WatchEvent> events;  // in order; empty when none came
    // Every event up to here was read (and, but for `events`, sent or filtered out).
    uint64_t position = 0;
    // It fell behind by more than its bound: its events are gone, it ends with 410.
    bool fell_behind = false;
  };
  // Waits until the watch has events it selects, `deadline` passes or `wake` returns true
  // (checked on every Notify), and answers at most `most` of them: a watch that is behind
  // sends several at once. What a watch holds past its bound is what it is sending.
  WatchRead NextEvents(Watch& watch, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& wake, size_t most = 1) const;
  // Wakes every waiting watch (to re-check `wake`).
  void Notify() const;

  // Persistence: every object and the resourceVersion counter.
  nlohmann::json Snapshot() const;
  // Replaces every object with those of a snapshot. After an unclean stop the snapshot may
  // lag behind what was handed out, so versions then go on from past both it and the clock.
  // An object of a type not served is an error (nothing is dropped).
  Status Restore(const nlohmann::json& snapshot, bool clean);
  // Waits until the resourceVersion passes `version`, `deadline` passes or `wake` is true.
  void WaitChange(uint64_t version, std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& wake) const;

 private:
  struct TypeEntry {
    ResourceType type;
    std::map<std::pair<std::string, std::string>, nlohmann::json> objects;
  };

  TypeEntry* Entry(const ResourceType& type);
  const TypeEntry* Entry(const ResourceType& type) const;
  Status EnsureNamespaceLocked(const std::string& ns, bool dry_run);
  Result<nlohmann::json> CreateLocked(TypeEntry& entry, const std::string& version,
                                      const std::string& ns, nlohmann::json object,
                                      const WriteOptions& write);
  // Finds the object, applies a patch to a copy of it and writes that as an update.
  Result<nlohmann::json> PatchWith(const ResourceType& type, const std::string& version,
                                   const std::string& ns, const std::string& name,
                                   const std::function<Status(nlohmann::json&)>& apply,
                                   bool status_only, const WriteOptions& write);
  // `from_patch`: the body is the stored object patched, so a missing resourceVersion is
  // not an unconditional update the client asked for.
  Result<nlohmann::json> UpdateLocked(TypeEntry& entry, const std::string& version,
                                      const std::string& ns, const std::string& name,
                                      nlohmann::json object, bool status_only,
                                      const WriteOptions& write, bool from_patch = false);
  // Deletes an existing object (or marks it while finalizers remain); answers its state,
  // and sets `removed` when it is gone.
  nlohmann::json DeleteLocked(TypeEntry& entry, const std::string& ns, const std::string& name,
                              bool dry_run = false, bool* removed = nullptr);
  using ObjectKey = std::pair<std::string, std::string>;  // namespace, name
  // The objects of `entry` from `after` on (all when null), as they were at `version`,
  // which must not be older than the history: the current ones, with every object changed
  // since taken from the oldest event after `version`.
  std::vector<const nlohmann::json*> ObjectsAtLocked(const TypeEntry& entry, uint64_t version,
                                                     const ObjectKey* after) const;
  // Marks the namespace Terminating, deletes what is in it, and removes it once empty.
  Result<nlohmann::json> DeleteNamespaceLocked(const std::string& name, bool dry_run);
  void FinishNamespaceLocked(const std::string& ns);
  void RecordLocked(const std::string& type, const TypeEntry& entry, const std::string& ns,
                    const nlohmann::json& object, nlohmann::json previous);
  void TrimLocked();
  // Drops the oldest event of the history into the queue of each open watch that has not
  // read it and selects it. Under history_mu_ too.
  void DropOldestLocked();
  // Every object was replaced: each open watch ends with 410. Under mu_.
  void ExpireWatchesLocked();
  // Wakes the watches waiting for an event (or for `wake` to be checked).
  void WakeWatches() const;
  // Tells the waker; it wakes the watches.
  void RecordedEvent();
  // The waker's loop, until closing_.
  void WakeWatchesOnEvents();
  // Counts an event the history or a queue let go of, when it is large.
  void DroppedLocked(size_t bytes) const;
  uint64_t NextVersionLocked();
  // Waits (up to `wait`, or until `wake`) for the counter to reach `want`; a 504 when not.
  Status WaitForVersionLocked(std::unique_lock<std::mutex>& lock, uint64_t want,
                              std::chrono::milliseconds wait,
                              const std::function<bool()>& wake) const;

  StoreOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, TypeEntry> types_;  // by "<group>/<plural>"
  uint64_t resource_version_ = 0;
  // The history and the open watches are changed under mu_ and history_mu_ both, and read
  // under either. A watch takes only history_mu_, shared, and only to take its events; what
  // it changes then is its own (position_, queue_), which the others change only under
  // history_mu_ held alone.
  mutable WriterFirstLock history_mu_;
  std::deque<EventPtr> history_;
  std::atomic<size_t> history_bytes_{0};  // Event::bytes of the events in history_
  // The lines kept by the events in history_, added to as watches make them; for a moment
  // below zero when a line made as its event leaves is taken out before it is added.
  std::atomic<int64_t> encoded_bytes_{0};
  std::atomic<bool> trimming_{false};    // a watch is in TrimEncoded
  std::atomic<size_t> history_bound_;    // options_.history_bytes, for TrimEncoded
  uint64_t history_floor_ = 0;           // every event after this version is in history_
  uint64_t history_version_ = 0;         // resource_version_ as the watches may see it
  mutable std::vector<Watch*> watches_;  // open ones; they leave on their own
  // Bumped by the waker and by Notify; watches wait on it (a futex), not on mu_.
  mutable std::atomic<uint32_t> published_{0};
  // Bumped on every event; the waker waits on it. The waker wakes the watches for the
  // writers, so that a writer wakes one thread, not hundreds, and then waits a moment before
  // it wakes them again: under a burst a watch sends what came meanwhile in one write.
  std::atomic<uint32_t> recorded_{0};
  mutable std::atomic<size_t> open_watches_{0};  // watches_.size(), for the waker
  // Bytes of large events the history and the watches' queues dropped since the waker last
  // gave freed memory back to the system.
  mutable std::atomic<size_t> dropped_large_{0};
  std::atomic<bool> closing_{false};
  std::thread waker_;
};

// "<group>/<plural>" of a type: the key of its objects and events.
std::string TypeId(const ResourceType& type);

}  // namespace trelvix::devserver
