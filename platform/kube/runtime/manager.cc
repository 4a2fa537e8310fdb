/*
 * Builds and runs the process that hosts a set of controllers and the caches that feed them.
 * Creation fills in defaults, opens the metrics and probe listeners and installs their routes;
 * types and then controllers must be added next, because a controller can only be attached to an
 * informer that already exists. Start serves the endpoints and gives each informer and each
 * controller its own thread, all watching one internal stop source that the caller's token or a
 * server failure can trigger. Shutdown goes the other way: controllers, informers, then servers.
 * The informer and controller collections are not locked, which works because additions are
 * refused once started_ is set.
 */
#include "platform/kube/runtime/manager.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/kube/runtime/metrics/process.h"

namespace trelvix::kube::runtime {
namespace {

bool Disabled(const std::string& address) { return address == "0"; }

http::ServerOptions ProbeServerOptions() {
  http::ServerOptions o;
  o.read_timeout = std::chrono::seconds(10);
  return o;
}

}  // namespace

// An empty metrics address turns into a live port while an empty probe address turns into "0", so
// probes are off unless asked for. Set values are kept, so a second call changes nothing.
ManagerOptions WithDefaults(ManagerOptions o) {
  if (!o.logger) o.logger = log::Bridge(log::Entry(), "manager");
  if (o.metrics_bind_address.empty()) o.metrics_bind_address = ":8080";
  if (o.health_probe_bind_address.empty()) o.health_probe_bind_address = "0";
  if (o.readiness_endpoint.empty()) o.readiness_endpoint = "/readyz";
  if (o.liveness_endpoint.empty()) o.liveness_endpoint = "/healthz";
  if (!o.clock) o.clock = DefaultClock();
  return o;
}

// options_ is declared before log_ in the class and so is ready first; WithDefaults has filled in
// the logger by then, which makes the dereference valid.
Manager::Manager(std::shared_ptr<Api> api, ManagerOptions options)
    : api_(api), options_(WithDefaults(std::move(options))), log_(*options_.logger), client_(api) {}

// Stops the servers before any member is destroyed, since their handlers point at the health
// checks and the cache-sync check walks informers_. This also covers a manager that never started
// or whose creation failed halfway.
Manager::~Manager() {
  if (metrics_) (void)metrics_->Stop();
  if (health_) (void)health_->Stop();
}

Result<std::unique_ptr<Manager>> Manager::New(std::shared_ptr<Api> api, ManagerOptions options) {
  if (!api) return Fail("manager needs an API connection");
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Manager> m(new Manager(std::move(api), std::move(options)));
  // Refers to the options after defaults were applied, so an empty metrics address is already
  // ":8080" here.
  const auto& o = m->options_;
  if (!Disabled(o.metrics_bind_address)) {
    auto s = http::Server::Listen(o.metrics_bind_address, ProbeServerOptions());
    if (!s) return std::unexpected(Error::Context("unable to listen on metrics address " + o.metrics_bind_address, s.error()));
    m->metrics_ = std::move(*s);
  }
  if (!Disabled(o.health_probe_bind_address)) {
    auto s = http::Server::Listen(o.health_probe_bind_address, ProbeServerOptions());
    if (!s) {
      return std::unexpected(
          Error::Context("unable to listen on health probe address " + o.health_probe_bind_address, s.error()));
    }
    m->health_ = std::move(*s);
  }
  if (o.ready_after_cache_sync) {
    // The raw pointer stays valid because the check is stored in the manager's own readyz_, and
    // the manager lives on the heap and cannot be copied or moved.
    Manager* self = m.get();
    auto st = m->readyz_.Add("cache-sync", [self]() -> Status {
      if (self->CachesSynced()) return {};
      return Fail("caches have not had their first list");
    });
    if (!st) return std::unexpected(st.error());
  }
  // The default registry is shared by the whole process, so its collector goes through a once-only
  // helper; a registry given in the options gets its own.
  if (o.registry == nullptr) {
    metrics::RegisterProcessCollector();
  } else {
    o.registry->AddCollector(std::make_shared<metrics::ProcessCollector>());
  }
  m->Route();
  return m;
}

void Manager::Route() {
  // The handler keeps this bare pointer, so a registry passed in the options must outlive the
  // metrics server.
  metrics::Registry* reg = options_.registry != nullptr ? options_.registry : &metrics::DefaultRegistry();
  if (metrics_) {
    metrics_->router().Get("/metrics", [reg](const httplib::Request&, httplib::Response& res) {
      res.set_content(reg->Text(), "text/plain; version=0.0.4; charset=utf-8");
    });
  }
  if (health_) {
    // The inner handlers copy the checks pointer, not the reference to this local lambda's
    // arguments, so they remain usable after Route returns.
    auto serve = [](HealthChecks* checks, const std::string& endpoint, httplib::Server& router) {
      router.Get(endpoint, [checks](const httplib::Request& req, httplib::Response& res) {
        auto a = checks->Aggregate(req.params);
        res.status = a.code;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(a.body, "text/plain; charset=utf-8");
      });
      // The captured group is the check's name: "/readyz/ping" asks for "ping". It needs at least
      // one character, so "/readyz/" does not match.
      router.Get(endpoint + "/(.+)", [checks](const httplib::Request& req, httplib::Response& res) {
        auto a = checks->One(req.matches[1].str());
        res.status = a.code;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(a.body, "text/plain; charset=utf-8");
      });
    };
    serve(&readyz_, options_.readiness_endpoint, health_->router());
    serve(&healthz_, options_.liveness_endpoint, health_->router());
  }
}

Status Manager::AddControllerFor(std::type_index type, std::string name, std::shared_ptr<Reconciler> reconciler,
                                 std::unique_ptr<RateLimiter> rate_limiter) {
  if (started_) return Fail("controllers must be added before the manager starts");
  if (!reconciler) return Failf("controller {} has no reconciler", name);
  // The cache must exist already, so the type has to be registered before its controller is added.
  Informer* informer = GetInformer(type);
  if (informer == nullptr) return Failf("controller {}: its kind is not registered with the manager", name);
  for (const auto& c : controllers_) {
    if (c->name() == name) return Failf("controller with name {} already exists", name);
  }
  ControllerOptions co;
  // The name is copied, not moved, because the logger values below still need it.
  co.name = name;
  co.clock = options_.clock;
  co.rate_limiter = std::move(rate_limiter);
  co.registry = options_.registry;
  co.logger = log_.WithName("controller").WithValues({{"controller", name}});
  auto c = std::make_unique<Controller>(std::move(co), std::move(reconciler));
  // The controller is tied to an informer owned by informers_, which is declared before
  // controllers_ and is therefore destroyed after it.
  c->Watch(*informer);
  controllers_.push_back(std::move(c));
  return {};
}

Informer* Manager::GetInformer(std::type_index type) const {
  auto it = informers_.find(type);
  return it == informers_.end() ? nullptr : it->second.get();
}

// With no informers registered this is true, so a manager without caches counts as synced.
bool Manager::CachesSynced() const {
  for (const auto& [type, informer] : informers_) {
    if (!informer->HasSynced()) return false;
  }
  return true;
}

Status Manager::Start(std::stop_token stop) {
  if (started_) return Fail("manager already started");
  // Never reset, so a manager runs once, even if that run ends in an error.
  started_ = true;

  std::stop_source run;
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Error> failure;
  // Keeps the first error only, so later ones during shutdown don't hide the cause. The stop is
  // requested after mu is released, because it wakes the wait below, which must take mu again to
  // go on.
  auto fail = [&](const Error& err) {
    {
      std::lock_guard lock(mu);
      if (!failure) failure = err;
    }
    run.request_stop();
  };
  // If the caller's token has already fired, the callback runs right here and the start-up below
  // winds down at once.
  std::stop_callback forward(stop, [&] { run.request_stop(); });

  // Servers start before the caches so that probes get an answer, though a failing one, while the
  // first lists are still loading.
  if (metrics_) {
    log_.Info(0, "Starting metrics server", {{"bindAddress", metrics_->BoundAddress()}});
    metrics_->Start([&](const Error& e) { fail(Error::Context("metrics server", e)); });
  }
  if (health_) {
    log_.Info(0, "Starting health probe server", {{"bindAddress", health_->BoundAddress()}});
    health_->Start([&](const Error& e) { fail(Error::Context("health probe server", e)); });
  }

  std::stop_token token = run.get_token();
  std::vector<std::jthread> informer_threads;
  for (auto& [type, informer] : informers_) {
    Informer* inf = informer.get();
    informer_threads.emplace_back([inf, token] { inf->Run(token); });
  }
  std::vector<std::jthread> controller_threads;
  for (auto& c : controllers_) {
    Controller* ctl = c.get();
    controller_threads.emplace_back([this, ctl, token] {
      log_.Info(0, "Starting Controller", {{"controller", ctl->name()}});
      // Waits for every cache, not just the one feeding this controller, since a reconciler may
      // read other types through the client. If a wait fails, the thread ends without running a
      // single pass.
      for (auto& [type, informer] : informers_) {
        if (!informer->WaitForSync(token)) return;
      }
      ctl->Run(token);
    });
  }

  {
    std::unique_lock lock(mu);
    // The predicate is constantly false, so a spurious wake-up goes back to waiting and only the
    // stop token ends it.
    cv.wait(lock, token, [] { return false; });
  }
  log_.Info(0, "Stopping and waiting for non leader election runnables");
  // Controllers first: a pass in progress runs to its end before the caches go away.
  for (auto& t : controller_threads) t.join();
  log_.Info(0, "Stopping and waiting for caches");
  for (auto& t : informer_threads) t.join();
  log_.Info(0, "Stopping and waiting for webhooks and servers");
  // Servers go last, which keeps metrics and probes reachable while the controllers finish their
  // work.
  if (metrics_) (void)metrics_->Stop();
  if (health_) (void)health_->Stop();
  log_.Info(0, "Wait completed, proceeding to shutdown the manager");

  // The server error callbacks write failure under this mutex, so it is read under it too.
  std::lock_guard lock(mu);
  if (failure) return std::unexpected(*failure);
  return {};
}

}  // namespace trelvix::kube::runtime
