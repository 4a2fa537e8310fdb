#include "platform/kube/runtime/informer.h"

#include <algorithm>
#include <map>

namespace trelvix::kube::runtime {
namespace {

std::string ResourceVersionOf(const nlohmann::json& object) {
  auto md = object.find("metadata");
  if (md == object.end() || !md->is_object()) return {};
  auto rv = md->find("resourceVersion");
  return rv != md->end() && rv->is_string() ? rv->get<std::string>() : std::string();
}

// The watch's own stop: the caller's stop or the idle watchdog, whichever comes first.
struct WatchGuard {
  std::stop_source source;
  std::atomic<bool> idle{false};
};

}  // namespace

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

Informer::Informer(std::shared_ptr<Api> api, InformerOptions options)
    : api_(std::move(api)),
      options_(WithDefaults(std::move(options))),
      store_(options_.type),
      backoff_(options_.backoff_initial),
      rng_(options_.seed) {}

Informer::~Informer() = default;

void Informer::AddEventHandler(std::shared_ptr<EventHandler> handler) {
  std::lock_guard lock(mu_);
  handlers_.push_back(std::move(handler));
}

std::vector<std::shared_ptr<EventHandler>> Informer::Handlers() const {
  std::lock_guard lock(mu_);
  return handlers_;
}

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
  if (rv.empty()) return;
  std::lock_guard lock(mu_);
  last_rv_ = std::move(rv);
}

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
        Duration wait = std::max(NextBackoff(), retry_after);
        log.Error(listed.error(), "failed to list", {{"resource", options_.resource.gvr.Resource},
                                                     {"retryAfter", std::chrono::duration<double>(wait).count()}});
        if (!options_.clock->SleepFor(wait, stop)) break;
        continue;
      }
      need_list = false;
      backoff_ = options_.backoff_initial;
    }
    switch (WatchOnce(stop, retry_after)) {
      case WatchEnd::kStopped:
        return;
      case WatchEnd::kRewatch:
        break;
      case WatchEnd::kRelist:
        need_list = true;
        break;
      case WatchEnd::kBackoff: {
        Duration wait = std::max(NextBackoff(), retry_after);
        if (!options_.clock->SleepFor(wait, stop)) return;
        break;
      }
    }
  }
}

Status Informer::ListAndReplace(std::stop_token stop) {
  std::map<ObjectKey, Store::Item> items;
  std::string cont;
  std::string rv;
  do {
    ListRequest req{"", options_.page_size, cont};
    auto page = api_->List(options_.resource, req, stop);
    if (!page) return std::unexpected(page.error());
    if (!page->is_object()) return Fail("list answer is not a JSON object");
    auto md = page->find("metadata");
    cont.clear();
    if (md != page->end() && md->is_object()) {
      if (auto c = md->find("continue"); c != md->end() && c->is_string()) cont = c->get<std::string>();
      if (auto r = md->find("resourceVersion"); r != md->end() && r->is_string()) rv = r->get<std::string>();
    }
    auto list = page->find("items");
    if (list != page->end() && list->is_array()) {
      for (const auto& obj : *list) {
        auto meta = MetaOf(obj);
        if (!meta) {
          options_.logger->Error(meta.error(), "skipping listed object");
          continue;
        }
        auto decoded = options_.decode(obj);
        if (!decoded) {
          options_.logger->Error(decoded.error(), "skipping object that does not decode",
                                 {{"object", meta->key.String()}});
          continue;
        }
        items[meta->key] = Store::Item{*meta, std::move(*decoded)};
      }
    }
  } while (!cont.empty() && !stop.stop_requested());
  if (stop.stop_requested()) return Fail("list stopped");

  std::map<ObjectKey, Store::Item> fresh = items;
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
    if (fresh.count(key) > 0) continue;
    for (const auto& h : handlers) h->OnDelete(item.meta);
  }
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

  auto guard = std::make_shared<WatchGuard>();
  std::stop_callback forward(stop, [guard] { guard->source.request_stop(); });
  auto stream = api_->Watch(options_.resource, req, guard->source.get_token());
  if (!stream) {
    if (stop.stop_requested()) return WatchEnd::kStopped;
    if (IsGoneOrExpired(stream.error()) || IsTooLargeResourceVersion(stream.error())) {
      log.Info(0, "resource version too old, listing again", {{"resourceVersion", req.resource_version}});
      return WatchEnd::kRelist;
    }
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
    std::weak_ptr<WatchGuard> weak = guard;
    timer = clock.AfterFunc(idle, [weak] {
      if (auto g = weak.lock()) {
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
      if (stop.stop_requested()) return WatchEnd::kStopped;
      if (guard->idle) {
        log.Info(0, "watch delivered nothing for too long, watching again",
                 {{"resourceVersion", LastResourceVersion()}});
        return WatchEnd::kRewatch;
      }
      log.Error(next.error(), "watch stream broke", {{"resource", options_.resource.gvr.Resource}});
      // A stream that worked for a while starts its back-off over.
      if (delivered) backoff_ = options_.backoff_initial;
      return WatchEnd::kBackoff;
    }
    if (!next->has_value()) {
      disarm();
      backoff_ = options_.backoff_initial;
      return WatchEnd::kRewatch;  // the server's timeout: carry on from the last version
    }
    const Event& e = **next;
    if (e.type == EventType::kError) {
      disarm();
      Error err = ErrorFromStatusObject(e.object);
      if (IsGoneOrExpired(err) || IsTooLargeResourceVersion(err)) {
        log.Info(0, "watch resource version expired, listing again", {{"resourceVersion", LastResourceVersion()}});
        return WatchEnd::kRelist;
      }
      if (auto s = RetryAfterOf(err)) retry_after = std::chrono::seconds(*s);
      log.Error(err, "watch error event", {{"resource", options_.resource.gvr.Resource}});
      return WatchEnd::kBackoff;
    }
    delivered = true;
    arm();
    Apply(e);
  }
}

void Informer::Apply(const Event& e) {
  if (e.type == EventType::kBookmark) {
    SetLastRV(ResourceVersionOf(e.object));
    return;
  }
  auto meta = MetaOf(e.object);
  if (!meta) {
    options_.logger->Error(meta.error(), "skipping watch event");
    return;
  }
  auto handlers = Handlers();
  if (e.type == EventType::kDeleted) {
    auto old = store_.Remove(meta->key);
    SetLastRV(meta->resource_version);
    for (const auto& h : handlers) h->OnDelete(old ? old->meta : *meta);
    return;
  }
  auto decoded = options_.decode(e.object);
  if (!decoded) {
    // The version still moves on: the next watch must not replay this event forever.
    SetLastRV(meta->resource_version);
    options_.logger->Error(decoded.error(), "skipping object that does not decode", {{"object", meta->key.String()}});
    return;
  }
  auto old = store_.Upsert(Store::Item{*meta, std::move(*decoded)});
  SetLastRV(meta->resource_version);
  for (const auto& h : handlers) {
    if (old) h->OnUpdate(old->meta, *meta);
    else h->OnAdd(*meta);
  }
}

}  // namespace trelvix::kube::runtime
