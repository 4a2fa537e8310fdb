#pragma once

// The manager: owns the caches, the controllers, the client and the metrics and probe
// servers. Both listeners are opened when the manager is made, so a busy address fails
// creation; Start runs everything until the stop token fires, then lets a reconcile pass in
// progress finish.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/server.h"
#include "platform/kube/runtime/api.h"
#include "platform/kube/runtime/client.h"
#include "platform/kube/runtime/controller.h"
#include "platform/kube/runtime/health.h"
#include "platform/kube/runtime/informer.h"
#include "platform/kube/runtime/metrics/registry.h"
#include "platform/log/bridge.h"

namespace trelvix::kube {
class Scheme;
}

namespace trelvix::kube::runtime {

struct ManagerOptions {
  // The type registry, handed to whoever asks the manager for it.
  std::shared_ptr<kube::Scheme> scheme;
  // Framework messages; default: the standard logger, named "manager".
  std::optional<log::Bridge> logger;
  // "host:port"; "0" serves no metrics; "" means ":8080".
  std::string metrics_bind_address;
  // "host:port"; "" or "0" serves no probes.
  std::string health_probe_bind_address;
  std::string readiness_endpoint = "/readyz";
  std::string liveness_endpoint = "/healthz";
  // Adds the readiness check "cache-sync", failing until every cache has its first list.
  bool ready_after_cache_sync = true;

  metrics::Registry* registry = nullptr;  // nullptr: the default registry
  std::shared_ptr<Clock> clock;
  // Applied to every informer the manager makes (resource, type and decoder are set by it).
  InformerOptions informer_defaults;
};
ManagerOptions WithDefaults(ManagerOptions o);

// The options of the informer that caches T: `defaults` with the resource and the decoder.
// The codec's metadata reader, when it has one, spares reading each object's text twice.
template <typename T>
InformerOptions InformerOptionsFor(InformerOptions defaults, const ResourceInfo& resource,
                                   const Codec<T>& codec) {
  defaults.resource = resource;
  defaults.type = typeid(T);
  defaults.decode = DecoderFor<T>(codec.decode, codec.meta);
  return defaults;
}

class Manager {
 public:
  static Result<std::unique_ptr<Manager>> New(std::shared_ptr<Api> api, ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Caches objects of T in all namespaces and lets the client read and write them.
  // not_served_hint tells an operator how to install the resource when the server lacks it.
  template <typename T>
  Status RegisterType(ResourceInfo resource, Codec<T> codec, std::string not_served_hint = {}) {
    if (started_) return Fail("types must be registered before the manager starts");
    if (!codec.decode) return Failf("codec for {} has no decoder", resource.kind);
    InformerOptions o = InformerOptionsFor<T>(options_.informer_defaults, resource, codec);
    o.clock = options_.clock;
    if (!not_served_hint.empty()) o.not_served_hint = std::move(not_served_hint);
    o.logger = log_.WithName("informer").WithValues({{"kind", resource.kind}});
    auto informer = std::make_unique<Informer>(api_, std::move(o));
    auto st = client_.Register<T>(std::move(resource), std::move(codec), informer.get());
    if (!st) return st;
    informers_.emplace(std::type_index(typeid(T)), std::move(informer));
    return {};
  }

  // A controller named `name` whose queue is fed by the cache of T, with one worker.
  template <typename T>
  Status AddController(std::string name, std::shared_ptr<Reconciler> reconciler,
                       std::unique_ptr<RateLimiter> rate_limiter = nullptr) {
    return AddControllerFor(typeid(T), std::move(name), std::move(reconciler), std::move(rate_limiter));
  }

  Status AddReadyzCheck(const std::string& name, Checker check) { return readyz_.Add(name, std::move(check)); }
  Status AddHealthzCheck(const std::string& name, Checker check) { return healthz_.Add(name, std::move(check)); }

  // Runs caches, controllers and servers until stop; returns once all have ended. An error
  // means a part failed (a server that could not serve).
  Status Start(std::stop_token stop);

  const Client& GetClient() const { return client_; }
  const std::shared_ptr<kube::Scheme>& GetScheme() const { return options_.scheme; }
  const log::Bridge& GetLogger() const { return log_; }
  Informer* GetInformer(std::type_index type) const;
  bool CachesSynced() const;

  // Bound ports (useful with port 0); 0 when the server is off.
  int MetricsPort() const { return metrics_ ? metrics_->port() : 0; }
  int HealthPort() const { return health_ ? health_->port() : 0; }
  // Bound "host:port"; "" when the server is off.
  std::string MetricsAddress() const { return metrics_ ? metrics_->BoundAddress() : ""; }
  std::string HealthAddress() const { return health_ ? health_->BoundAddress() : ""; }

 private:
  Manager(std::shared_ptr<Api> api, ManagerOptions options);
  Status AddControllerFor(std::type_index type, std::string name, std::shared_ptr<Reconciler> reconciler,
                          std::unique_ptr<RateLimiter> rate_limiter);
  void Route();

  std::shared_ptr<Api> api_;
  ManagerOptions options_;
  log::Bridge log_;
  Client client_;
  HealthChecks readyz_{"readyz"};
  HealthChecks healthz_{"healthz"};
  std::unique_ptr<http::Server> metrics_;
  std::unique_ptr<http::Server> health_;
  std::map<std::type_index, std::unique_ptr<Informer>> informers_;
  std::vector<std::unique_ptr<Controller>> controllers_;
  bool started_ = false;
};

}  // namespace trelvix::kube::runtime
