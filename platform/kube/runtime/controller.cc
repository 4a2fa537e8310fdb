#include "platform/kube/runtime/controller.h"

namespace trelvix::kube::runtime {

Controller::Controller(ControllerOptions options, std::shared_ptr<Reconciler> reconciler)
    : name_(options.name),
      reconciler_(std::move(reconciler)),
      log_(options.logger ? *options.logger : log::Bridge(log::Entry(), "controller")),
      queue_(QueueOptions{options.name, options.registry, options.clock}, std::move(options.rate_limiter)),
      handler_(std::make_shared<EnqueueHandler>(&queue_)) {
  log_ = log_.WithValues({{"controller", name_}});
  auto f = metrics::RegisterControllerFamilies(options.registry != nullptr ? *options.registry
                                                                           : metrics::DefaultRegistry());
  if (f) {
    metrics_ = *f;
    // Series exist from the start so a scrape shows zeros rather than nothing.
    for (const char* result : {"success", "error", "requeue", "requeue_after"}) {
      metrics_->reconcile_total->WithLabelValues({name_, result});
    }
    metrics_->reconcile_errors->WithLabelValues({name_});
    metrics_->reconcile_panics->WithLabelValues({name_});
    // No error of ours is terminal (every failure is retried), so this series stays at zero.
    metrics_->terminal_errors->WithLabelValues({name_});
    metrics_->max_concurrent->WithLabelValues({name_}).Set(1);
    metrics_->active_workers->WithLabelValues({name_});
  }
}

void Controller::Watch(Informer& informer) { informer.AddEventHandler(handler_); }

void Controller::Run(std::stop_token stop) {
  // Shutting the queue wakes a worker waiting in Get; a pass in progress runs to its end.
  std::stop_callback on_stop(stop, [this] { queue_.ShutDown(); });
  log_.Info(0, "Starting workers", {{"worker count", 1}});
  while (!stop.stop_requested() && ProcessNext()) {
  }
  log_.Info(0, "All workers finished");
}

bool Controller::ProcessNext() {
  auto key = queue_.Get();
  if (!key) return false;
  // A worker counts as active only while it reconciles, so an idle controller reads 0.
  metrics::Gauge* active = metrics_ ? &metrics_->active_workers->WithLabelValues({name_}) : nullptr;
  if (active != nullptr) active->Inc();
  Handle(*key);  // catches whatever the reconciler throws
  if (active != nullptr) active->Dec();
  queue_.Done(*key);
  return true;
}

void Controller::Handle(const std::string& key) {
  Request req{ObjectKey::Parse(key)};
  TimePoint start = queue_.clock().Now();
  Result<ReconcileResult> result = ReconcileResult{};
  try {
    result = reconciler_->Reconcile(req);
  } catch (const std::exception& e) {
    // A throwing reconciler fails this pass only: the key is retried with back-off, the
    // worker lives on.
    if (metrics_) metrics_->reconcile_panics->WithLabelValues({name_}).Inc();
    result = std::unexpected(Error(std::string("panic: ") + e.what() + " [recovered]"));
  } catch (...) {
    if (metrics_) metrics_->reconcile_panics->WithLabelValues({name_}).Inc();
    result = std::unexpected(Error("panic: unknown exception [recovered]"));
  }
  double took = std::chrono::duration<double>(queue_.clock().Now() - start).count();
  auto count = [&](const char* outcome) {
    if (!metrics_) return;
    metrics_->reconcile_total->WithLabelValues({name_, outcome}).Inc();
    metrics_->reconcile_time->WithLabelValues({name_}).Observe(took);
  };

  if (!result) {
    if (const auto* condition = ConditionOf(result.error())) {
      // Every pass would fail alike until it clears: no back-off of the key's own, and no
      // error line per object (the reconciler says what the condition is).
      queue_.Forget(key);
      Hold(key, condition->retry);
      count("error");
      if (metrics_) metrics_->reconcile_errors->WithLabelValues({name_}).Inc();
      log_.Info(1, "waiting for a condition of the controller to clear",
                {{"namespace", req.NamespacedName.Namespace}, {"name", req.NamespacedName.Name}});
      return;
    }
    Unhold(key);
    Duration at_least{0};
    if (auto s = RetryAfterOf(result.error())) at_least = std::chrono::seconds(*s);
    queue_.AddRateLimited(key, at_least);
    count("error");
    if (metrics_) metrics_->reconcile_errors->WithLabelValues({name_}).Inc();
    log_.Error(result.error(), "Reconciler error",
               {{"namespace", req.NamespacedName.Namespace}, {"name", req.NamespacedName.Name}});
    return;
  }
  if (result->RequeueAfter > Duration::zero()) {
    queue_.Forget(key);
    queue_.AddAfter(key, result->RequeueAfter);
    count("requeue_after");
  } else if (result->Requeue) {
    queue_.AddRateLimited(key);
    count("requeue");
  } else {
    queue_.Forget(key);
    count("success");
  }
  Release(key);
}

void Controller::Hold(const std::string& key, Duration retry) {
  std::lock_guard lock(held_mu_);
  held_.insert(key);
  // The key due to come back is this one only once its own pass has come.
  if (probe_ && *probe_ != key) return;
  probe_ = key;
  queue_.AddAfter(key, retry);
}

void Controller::Release(const std::string& key) {
  std::set<std::string> held;
  {
    std::lock_guard lock(held_mu_);
    if (held_.empty()) return;
    held.swap(held_);
    probe_.reset();
  }
  log_.Info(1, "passing again the objects that waited for a condition", {{"count", held.size()}});
  for (const auto& k : held) {
    if (k != key) queue_.Add(k);
  }
}

void Controller::Unhold(const std::string& key) {
  std::optional<std::string> next;
  {
    std::lock_guard lock(held_mu_);
    held_.erase(key);
    if (probe_ != key) return;
    probe_.reset();
    // The failure may have come after what the condition refused: another key finds out
    // now whether it still holds, and becomes the one due to come back if it does.
    if (!held_.empty()) next = *held_.begin();
  }
  if (next) queue_.Add(*next);
}

}  // namespace trelvix::kube::runtime
