/*
 * Keeps a local store in step with one API resource and tells handlers about each change. Run
 * lists everything once, then watches from the last seen version; how a watch ends decides whether
 * it watches again, waits first or lists anew. Lists and watch events share DecodeItem, which also
 * tracks the objects that do not decode. mu_ covers the handlers and the last version, while the
 * back-off, the random generator and the undecodable set are used without a lock, so Run must not
 * be active on two threads at once. Handlers are called on Run's thread, without the lock.
 */
#include "platform/kube/runtime/informer.h"

#include <algorithm>
#include <map>

#include "platform/json/reader.h"

namespace trelvix::kube::runtime {
namespace {

// The metadata.continue and resourceVersion of a list page.
Status ReadListMeta(json::Reader& r, std::string& cont, std::string& rv) {
  // Metadata that is not an object, such as null, is read past and leaves both strings as they
  // were.
  if (r.Peek() != '{') {
    if (auto v = r.RawValue(); !v) return std::unexpected(v.error());
    return {};
  }
  if (auto st = r.BeginObject(); !st) return st;
  std::string key;
  for (;;) {
    auto more = r.NextMember(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    // Any other member, and either of these two when it is not a string, must still be consumed,
    // or the reader would not stand at the next member.
    std::string* into = key == "continue" ? &cont : key == "resourceVersion" ? &rv : nullptr;
    if (into != nullptr && r.Peek() == '"') {
      if (auto st = r.ReadString(*into); !st) return st;
    } else if (auto v = r.RawValue(); !v) {
      return std::unexpected(v.error());
    }
  }
}

// A resource that stays unserved is reported at error level this often, not on every retry.
constexpr Duration kNotServedReportInterval = std::chrono::minutes(1);

// The watch's own stop: the caller's stop or the idle watchdog, whichever comes first.
struct WatchGuard {
  std::stop_source source;
  std::atomic<bool> idle{false};
};

}  // namespace

// The order matters for the back-off: the initial value is settled before the maximum is compared
// with it. With an initial of 0 and a maximum of 500 ms, the initial becomes 800 ms and the
// maximum is raised to 800 ms. The watch timeouts need min <= max as well, because WatchOnce draws
// from that range. A seed of 0 stands for a random one.
InformerOptions WithDefaults(InformerOptions o) {
  if (!o.clock) o.clock = DefaultClock();
  if (!o.logger) o.logger = log::Bridge(log::Entry(), "informer");
  if (o.page_size <= 0) o.page_size = 500;
  if (o.watch_timeout_max < o.watch_timeout_min) o.watch_timeout_max = o.watch_timeout_min;
  if (o.backoff_initial <= Duration::zero()) o.backoff_initial = std::chrono::milliseconds(800);
  if (o.backoff_max < o.backoff_initial) o.backoff_max = o.backoff_initial;
  if (o.seed == 0) o.seed = std::random_device{}();
  return o;
}

// store_, backoff_ and rng_ are built from options_ after the defaults are applied, so options_
// must stay declared before them in the class.
Informer::Informer(std::shared_ptr<Api> api, InformerOptions options)
    : api_(std::move(api)),
      options_(WithDefaults(std::move(options))),
      store_(options_.type),
      backoff_(options_.backoff_initial),
      rng_(options_.seed) {
  auto family = metrics::DefaultRegistry().Gauge(
      "informer_undecodable_objects", "Objects in the informer cache that do not decode into their type.",
      {"resource"});
  if (family) undecodable_gauge_ = &(*family)->WithLabelValues({options_.resource.gvr.Resource});
}

Informer::~Informer() = default;

// Objects already in the store are not replayed: a handler added after the first list hears of
// them only through later events or a new list.
void Informer::AddEventHandler(std::shared_ptr<EventHandler> handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}

// Returns a copy, so callbacks run without mu_ and a handler may itself call methods that take it.
// The shared pointers keep the handlers alive for that round.
std::vector<std::shared_ptr<EventHandler>> Informer::Handlers() const {
  std::lock_guard lock(mu_);
  return handlers_;
}

// Returns false when the stop comes before the first list is complete.
bool Informer::WaitForSync(std::stop_token stop) const {
  std::unique_lock lock(mu_);
  sync_cv_.wait(lock, stop, [&] { return synced_.load(); });
  return synced_.load();
}

std::string Informer::LastResourceVersion() const {
  std::lock_guard lock(mu_);
  return last_rv_;
}

void Informer::SetLastRV(std::string rv) {
  // An object or answer without a version must not wipe the point from which the next watch
  // carries on.
  if (rv.empty()) return;
  std::lock_guard lock(mu_);
  last_rv_ = std::move(rv);
}

// Returns the current wait and doubles the next one up to the maximum: from 800 ms the waits are
// 800 ms, 1.6 s, 3.2 s and so on.
Duration Informer::NextBackoff() {
  Duration d = backoff_;
  backoff_ = std::min(backoff_ * 2, options_.backoff_max);
  return d;
}

void Informer::Run(std::stop_token stop) {
  const auto& log = *options_.logger;
  bool need_list = true;
  while (!stop.stop_requested()) {
    Duration retry_after{0};
    if (need_list) {
      auto listed = ListAndReplace(stop);
      if (!listed) {
        if (stop.stop_requested()) break;
        if (auto s = RetryAfterOf(listed.error())) retry_after = std::chrono::seconds(*s);
        // The server's wish can lengthen the wait but not shorten it: a back-off of 800 ms with a
        // Retry-After of 7 s waits 7 s. The back-off doubles whichever of the two wins.
        Duration wait = std::max(NextBackoff(), retry_after);
        // A list of every namespace is NotFound only when the server does not serve the
        // resource at all: an API group or version that is not installed or not served.
        if (IsNotFoundError(listed.error())) {
          ReportNotServed(listed.error(), wait);
        } else {
          log.Error(listed.error(), "failed to list",
                    {{"resource", options_.resource.gvr.Resource},
                     {"retryAfter", std::chrono::duration<double>(wait).count()}});
        }
        if (!options_.clock->SleepFor(wait, stop)) break;
        // The list failed, so the next watch not found is news again.
        watch_not_found_ = false;
        continue;
      }
      need_list = false;
      // A list that works while its watch is not found does not start the back-off over.
      if (!watch_not_found_) backoff_ = options_.backoff_initial;
      // The resource is served again, so its next absence is reported at error level at once.
      not_served_reported_.reset();
    }
    const WatchEnd end = WatchOnce(stop, retry_after);
    switch (end) {
      case WatchEnd::kStopped:
        return;
      case WatchEnd::kRewatch:
        // The list is still good: the next watch starts at once from the last version, with no
        // wait.
        break;
      case WatchEnd::kRelist:
        need_list = true;
        break;
      case WatchEnd::kBackoff:
      case WatchEnd::kNotFound: {
        Duration wait = std::max(NextBackoff(), retry_after);
        // The wait also comes before a new list. If lists work while the watch stays not found,
        // the loop would otherwise spin; since the back-off is then not reset, the waits grow from
        // 800 ms to 1.6 s and on.
        if (!options_.clock->SleepFor(wait, stop)) return;
        // Not found: the resource went away (its CRD deleted, or a server started again
        // without it). The list says so by name, and finds it again once it is back.
        need_list = end == WatchEnd::kNotFound;
        break;
      }
    }
  }
}

void Informer::ReportNotServed(const Error& err, Duration wait) {
  const auto& gvr = options_.resource.gvr;
  // For things in group example.com at v1 this gives "example.com/v1" and the resource
  // "things.example.com"; with an empty group, only the version and the plain resource name.
  const std::string group_version = gvr.Group.empty() ? gvr.Version : gvr.Group + "/" + gvr.Version;
  const std::string resource = gvr.Group.empty() ? gvr.Resource : gvr.Resource + "." + gvr.Group;
  log::Fields fields = {{"resource", resource},
                        {"groupVersion", group_version},
                        {"retryAfter", std::chrono::duration<double>(wait).count()}};
  const TimePoint now = options_.clock->Now();
  // Quiet reports do not move the time. After an error line at 0 s, a retry at 30 s is logged at
  // level 1 and one at 60 s is an error line again.
  if (not_served_reported_ && now - *not_served_reported_ < kNotServedReportInterval) {
    options_.logger->Info(1, "resource still not served", fields);
    return;
  }
  not_served_reported_ = now;
  std::string message =
      "the API server does not serve " + gvr.Resource + " (" + group_version + ")";
  // A resource of a named group comes from a CustomResourceDefinition called <plural>.<group>.
  if (!gvr.Group.empty()) {
    message += ": the CustomResourceDefinition " + resource +
               " is not installed or does not serve " + gvr.Version;
  }
  if (!options_.not_served_hint.empty()) message += "; " + options_.not_served_hint;
  options_.logger->Error(err, message + ". Retrying until it is served", fields);
}

// Collects all pages before it touches the store, so a failed or stopped list leaves the stored
// objects and the last version as they were, and Run starts again from the first page.
Status Informer::ListAndReplace(std::stop_token stop) {
  std::map<ObjectKey, Store::Item> items;
  std::string cont;
  std::string rv;
  do {
    ListRequest req{"", options_.page_size, cont};
    auto page = api_->List(options_.resource, req, stop);
    if (!page) return std::unexpected(page.error());
    // ReadListMeta writes the token only when the page has one. Without this, a last page that
    // omits it would keep the old token and the loop would fetch the same page without end.
    cont.clear();
    // The page is read in place: each item's text goes to the typed decoder as a span of
    // the body, with nothing parsed twice.
    json::Reader r(*page);
    if (r.Peek() != '{') return Fail("list answer is not a JSON object");
    if (auto st = r.BeginObject(); !st) return std::unexpected(Error::Context("list answer", st.error()));
    std::string key;
    for (;;) {
      auto more = r.NextMember(key);
      if (!more) return std::unexpected(Error::Context("list answer", more.error()));
      if (!*more) break;
      if (key == "metadata") {
        if (auto st = ReadListMeta(r, cont, rv); !st) return std::unexpected(Error::Context("list answer", st.error()));
        continue;
      }
      // An items value that is not an array, such as null, lands here and counts as an empty list.
      if (key != "items" || r.Peek() != '[') {
        if (auto v = r.SpanValue(); !v) return std::unexpected(Error::Context("list answer", v.error()));
        continue;
      }
      if (auto st = r.BeginArray(); !st) return std::unexpected(st.error());
      for (;;) {
        auto next = r.NextElement();
        if (!next) return std::unexpected(Error::Context("list answer", next.error()));
        if (!*next) break;
        // The span points into page, so it must be decoded before the next round replaces that
        // body.
        auto text = r.SpanValue();
        if (!text) return std::unexpected(Error::Context("list answer", text.error()));
        auto item = DecodeItem(*text, "skipping listed object");
        // An item that yields nothing has been logged and is left out; it does not fail the list.
        if (item) items[item->meta.key] = std::move(*item);
      }
    }
    if (!r.AtEnd()) return std::unexpected(r.SyntaxError("after top-level value"));
  } while (!cont.empty() && !stop.stop_requested());
  // After a stop the collection may lack pages. Replacing the store with it would report objects
  // on the unread pages as deleted.
  if (stop.stop_requested()) return Fail("list stopped");

  // Replace takes items over, and the handlers still need the new objects afterwards, hence the
  // copy.
  std::map<ObjectKey, Store::Item> fresh = items;
  // Forgets undecodable objects that are gone from the server; DecodeItem removes only those that
  // decode again.
  std::erase_if(undecodable_, [&](const auto& kv) { return fresh.count(kv.first) == 0; });
  UpdateUndecodableGauge();
  // The store changes before any handler is called, so a handler that reads it finds the new
  // state.
  auto old = store_.Replace(std::move(items));
  SetLastRV(rv);
  auto handlers = Handlers();
  for (const auto& [key, item] : fresh) {
    auto it = old.find(key);
    for (const auto& h : handlers) {
      if (it == old.end()) h->OnAdd(item.meta);
      else h->OnUpdate(it->second.meta, item.meta);
    }
  }
  for (const auto& [key, item] : old) {
    // What the old store had and the list lacks was deleted while no watch saw it; handlers get
    // the last known metadata.
    if (fresh.count(key) > 0) continue;
    for (const auto& h : handlers) h->OnDelete(item.meta);
  }
  // Only the first list wakes the waiters, after the handlers have had its objects. Taking mu_
  // before the notify closes the gap in which a waiter has read synced_ as false but does not
  // sleep yet; it would miss the wake-up.
  if (!synced_.exchange(true)) {
    std::lock_guard lock(mu_);
    sync_cv_.notify_all();
  }
  options_.logger->Info(0, "listed objects", {{"resource", options_.resource.gvr.Resource},
                                              {"count", fresh.size()}, {"resourceVersion", rv}});
  return {};
}

Informer::WatchEnd Informer::WatchOnce(std::stop_token stop, Duration& retry_after) {
  const auto& log = *options_.logger;
  std::uniform_int_distribution<int64_t> dist(options_.watch_timeout_min.count(), options_.watch_timeout_max.count());
  WatchRequest req{LastResourceVersion(), dist(rng_), true};

  // Both the caller's stop and the idle timer act through this one source, so a single token ends
  // the stream; the idle flag tells afterwards which of them it was.
  auto guard = std::make_shared<WatchGuard>();
  std::stop_callback forward(stop, [guard] { guard->source.request_stop(); });
  auto stream = api_->Watch(options_.resource, req, guard->source.get_token());
  if (!stream) {
    // Tested first, because a call cut short by the stop also returns an error, which is no
    // failure to report.
    if (stop.stop_requested()) return WatchEnd::kStopped;
    // The server cannot serve a watch from this version, so trying it again is no use; only a new
    // list gives a version that works.
    if (IsGoneOrExpired(stream.error()) || IsTooLargeResourceVersion(stream.error())) {
      log.Info(0, "resource version too old, listing again", {{"resourceVersion", req.resource_version}});
      return WatchEnd::kRelist;
    }
    if (IsNotFoundError(stream.error())) return WatchNotFound(stream.error());
    if (auto s = RetryAfterOf(stream.error())) retry_after = std::chrono::seconds(*s);
    log.Error(stream.error(), "failed to watch", {{"resource", options_.resource.gvr.Resource}});
    return WatchEnd::kBackoff;
  }

  Clock& clock = *options_.clock;
  // By default a stream is dead once it outlives the timeout the server was asked for.
  Duration idle = options_.idle_timeout > Duration::zero()
                      ? options_.idle_timeout
                      : std::chrono::seconds(req.timeout_seconds) + std::chrono::seconds(30);
  std::optional<Clock::TimerId> timer;
  auto arm = [&] {
    if (timer) clock.Cancel(*timer);
    // The timer holds only a weak reference, so one that fires after this watch has returned finds
    // no guard and does nothing.
    std::weak_ptr<WatchGuard> weak = guard;
    timer = clock.AfterFunc(idle, [weak] {
      if (auto g = weak.lock()) {
        // Set before the stop is requested, so that whoever sees the stop also sees its cause.
        g->idle = true;
        g->source.request_stop();
      }
    });
  };
  auto disarm = [&] {
    if (timer) clock.Cancel(*timer);
    timer.reset();
  };

  arm();
  bool delivered = false;
  while (true) {
    auto next = (*stream)->Next(guard->source.get_token());
    if (!next) {
      disarm();
      // A stop and the idle timer both surface as an error from Next. They are sorted out here,
      // the caller's stop first, before the error counts as a broken stream.
      if (stop.stop_requested()) return WatchEnd::kStopped;
      if (guard->idle) {
        log.Info(0, "watch delivered nothing for too long, watching again",
                 {{"resourceVersion", LastResourceVersion()}});
        return WatchEnd::kRewatch;
      }
      log.Error(next.error(), "watch stream broke", {{"resource", options_.resource.gvr.Resource}});
      // A stream that worked for a while starts its back-off over.
      if (delivered) WatchWorked();
      return WatchEnd::kBackoff;
    }
    if (!next->has_value()) {
      disarm();
      WatchWorked();
      return WatchEnd::kRewatch;  // the server's timeout: carry on from the last version
    }
    const Event& e = **next;
    if (e.type == EventType::kError) {
      // The stream opened well but carries the failure as a Status object. It is sorted like an
      // error from opening the watch, and the back-off keeps growing even if events came before.
      disarm();
      Error err = ErrorFromStatusObject(e.object);
      if (IsGoneOrExpired(err) || IsTooLargeResourceVersion(err)) {
        log.Info(0, "watch resource version expired, listing again", {{"resourceVersion", LastResourceVersion()}});
        return WatchEnd::kRelist;
      }
      if (IsNotFoundError(err)) return WatchNotFound(err);
      if (auto s = RetryAfterOf(err)) retry_after = std::chrono::seconds(*s);
      log.Error(err, "watch error event", {{"resource", options_.resource.gvr.Resource}});
      return WatchEnd::kBackoff;
    }
    // Bookmarks count as well: they show that the stream is alive, so they restart the idle timer
    // even when no object changes.
    delivered = true;
    arm();
    Apply(e);
  }
}

// Clearing the flag lets the next list reset the back-off again, and makes a later not-found
// answer an info line first.
void Informer::WatchWorked() {
  backoff_ = options_.backoff_initial;
  watch_not_found_ = false;
}

Informer::WatchEnd Informer::WatchNotFound(const Error& err) {
  const log::Fields fields = {{"resource", options_.resource.gvr.Resource}};
  // Not found again right after a list that worked: the list will not explain it.
  if (watch_not_found_) {
    options_.logger->Error(err, "failed to watch", fields);
  } else {
    options_.logger->Info(0, "the resource is not found for watching, listing again", fields);
  }
  // Run reads this flag after the next list, to keep the back-off growing instead of resetting it.
  watch_not_found_ = true;
  return WatchEnd::kNotFound;
}

// Gives one of three results: a full item; an item with metadata, a null object and the error text
// when the type does not decode; or nothing, after logging, when there is no name or no readable
// metadata.
std::optional<Store::Item> Informer::DecodeItem(std::string_view text, std::string_view what) {
  auto decoded = options_.decode(text);
  if (decoded && decoded->meta.key.Name.empty()) {
    options_.logger->Error(Error("object has no metadata.name"), std::string(what));
    return std::nullopt;
  }
  if (decoded) {
    // Must come before the return below, which moves the metadata and its key away.
    undecodable_.erase(decoded->meta.key);
    UpdateUndecodableGauge();
    return Store::Item{std::move(decoded->meta), std::move(decoded->object), {}};
  }
  auto meta = MetaOf(text);
  if (!meta) {
    options_.logger->Error(meta.error(), std::string(what));
    return std::nullopt;
  }
  // Kept by its metadata, so that its deletion can still release its finalizers. Logged
  // once per version: a relist of the same version says nothing new.
  auto [it, added] = undecodable_.try_emplace(meta->key, meta->resource_version);
  if (added || it->second != meta->resource_version) {
    it->second = meta->resource_version;
    options_.logger->Error(decoded.error(), "object does not decode",
                           {{"object", meta->key.String()}, {"resourceVersion", meta->resource_version}});
  }
  UpdateUndecodableGauge();
  return Store::Item{std::move(*meta), nullptr, decoded.error().What()};
}

void Informer::UpdateUndecodableGauge() {
  if (undecodable_gauge_ != nullptr) undecodable_gauge_->Set(static_cast<double>(undecodable_.size()));
}

void Informer::Apply(const Event& e) {
  if (e.type == EventType::kBookmark) {
    // A bookmark carries no change to an object; it only moves the version on, so a later watch
    // starts closer to the present.
    if (auto meta = MetadataOf(e.object)) SetLastRV(meta->resource_version);
    return;
  }
  auto handlers = Handlers();
  if (e.type == EventType::kDeleted) {
    auto meta = MetaOf(e.object);
    if (!meta) {
      options_.logger->Error(meta.error(), "skipping watch event");
      return;
    }
    auto old = store_.Remove(meta->key);
    undecodable_.erase(meta->key);
    UpdateUndecodableGauge();
    // Takes the version of the deletion event, not that of the stored copy, which is older.
    SetLastRV(meta->resource_version);
    // Handlers get the metadata as last stored; an object the store never had is reported with the
    // event's own.
    for (const auto& h : handlers) h->OnDelete(old ? old->meta : *meta);
    return;
  }
  auto item = DecodeItem(e.object, "skipping watch event");
  if (!item) return;
  // The version moves on either way: the next watch must not replay this event forever.
  SetLastRV(item->meta.resource_version);
  // Copied because the item is moved into the store before the handlers are called.
  ObjectMeta meta = item->meta;
  auto old = store_.Upsert(std::move(*item));
  for (const auto& h : handlers) {
    // The store decides, not the event type: an added event for an object the list already brought
    // is reported as an update.
    if (old) h->OnUpdate(old->meta, meta);
    else h->OnAdd(meta);
  }
}

}  // namespace trelvix::kube::runtime
