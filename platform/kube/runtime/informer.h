#pragma once

// Keeps a Store of one kind in all namespaces in line with the API: a paged list, then a
// watch from the list's resource version with bookmarks; a new list when the version is
// gone; back-off on failures; a fresh watch when a stream goes quiet for too long.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/kube/runtime/api.h"
#include "platform/kube/runtime/clock.h"
#include "platform/kube/runtime/metrics/registry.h"
#include "platform/kube/runtime/store.h"
#include "platform/log/bridge.h"

namespace trelvix::kube::runtime {

// Called on the informer's thread after the store changed. An object that does not decode
// is stored and reported too (its item has no object), so that its deletion is seen.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void OnAdd(const ObjectMeta& object) = 0;
  virtual void OnUpdate(const ObjectMeta& old_object, const ObjectMeta& new_object) = 0;
  virtual void OnDelete(const ObjectMeta& object) = 0;
};

struct InformerOptions {
  ResourceInfo resource;
  std::type_index type = typeid(void);
  Decoder decode;

  int64_t page_size = 500;
  // The watch asks the server to end after a random time in [min, max].
  std::chrono::seconds watch_timeout_min{std::chrono::minutes(5)};
  std::chrono::seconds watch_timeout_max{std::chrono::minutes(10)};
  // Failed lists and watches wait initial, doubling up to max.
  Duration backoff_initial{std::chrono::milliseconds(800)};
  Duration backoff_max{std::chrono::seconds(30)};
  // A stream that delivers nothing (no event, no bookmark) for this long is given up.
  // Zero: 30 s past the timeout the watch asked the server for.
  Duration idle_timeout{0};
  // How an operator makes the server serve the resource (e.g. the command that installs its
  // CustomResourceDefinition), logged when a list finds it not served.
  std::string not_served_hint;

  std::shared_ptr<Clock> clock;
  std::optional<log::Bridge> logger;
  uint64_t seed = 0;  // zero: random
};
InformerOptions WithDefaults(InformerOptions o);

class Informer {
 public:
  Informer(std::shared_ptr<Api> api, InformerOptions options);
  ~Informer();
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;

  // Handlers added before Run see every change; later ones only what follows.
  void AddEventHandler(std::shared_ptr<EventHandler> handler);

  // Lists and watches until stop is requested.
  void Run(std::stop_token stop);

  // True once the first list has been stored.
  bool HasSynced() const { return synced_.load(); }
  // Waits for the first list; false when stop came first.
  bool WaitForSync(std::stop_token stop) const;

  const Store& store() const { return store_; }
  const InformerOptions& options() const { return options_; }
  // The resource version the next watch starts from.
  std::string LastResourceVersion() const;

 private:
  // kNotFound: the resource is not served; list again after the back-off.
  enum class WatchEnd { kRewatch, kRelist, kBackoff, kNotFound, kStopped };

  Status ListAndReplace(std::stop_token stop);
  WatchEnd WatchOnce(std::stop_token stop, Duration& retry_after);
  WatchEnd WatchNotFound(const Error& err);
  // A stream that worked for a while: the back-off starts over.
  void WatchWorked();
  void Apply(const Event& e);
  // A store item for one object's text; one that does not decode is kept by its metadata.
  std::optional<Store::Item> DecodeItem(std::string_view text, std::string_view what);
  void UpdateUndecodableGauge();
  void SetLastRV(std::string rv);
  Duration NextBackoff();
  void ReportNotServed(const Error& err, Duration wait);
  std::vector<std::shared_ptr<EventHandler>> Handlers() const;

  std::shared_ptr<Api> api_;
  InformerOptions options_;
  Store store_;
  std::atomic<bool> synced_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable_any sync_cv_;
  std::vector<std::shared_ptr<EventHandler>> handlers_;
  std::string last_rv_;
  Duration backoff_{0};
  std::mt19937_64 rng_;
  // Informer thread only: when "not served" was last logged at error level, while it lasts.
  std::optional<TimePoint> not_served_reported_;
  // Informer thread only: the last watch was not found, and no list has failed since.
  bool watch_not_found_ = false;
  // Informer thread only: the version of each object that does not decode.
  std::map<ObjectKey, std::string> undecodable_;
  metrics::Gauge* undecodable_gauge_ = nullptr;
};

}  // namespace trelvix::kube::runtime
