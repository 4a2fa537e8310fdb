/*
 * Runs a development API server, a REST client, an informer and a controller in one process, so
 * that a scenario can break the server and watch the others recover. StartServer, Connect and Run
 * go in that order, and hooks or passes can be touched only once Connect has made the recorder.
 * Put and Remove write straight to the server's store, and the informer's watch carries the change
 * to the cache, the queue and the recorder. The queue runs on a fake clock that moves only when
 * stepped, while the other waits use real time.
 */
#include "test/runtime/fixture.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>

#include "devserver/kubeconfig.h"
#include "platform/kube/client/resolve.h"
#include "platform/kube/runtime/rate_limiter.h"
#include "platform/kube/runtime/rest_api.h"

namespace trelvix::runtime_test {
namespace rt = kube::runtime;

// Records every pass, then hands it to the scenario's hook.
class Fixture::Recorder final : public rt::Reconciler {
 public:
  explicit Recorder(Fixture& f) : f_(f) {}

  // A failed Get of any kind counts as "object gone": the pass is recorded as not found with size
  // 0 and the hook gets nullptr. The hook's error becomes the pass's result, which is how a
  // scenario makes the controller retry.
  Result<rt::ReconcileResult> Reconcile(const rt::Request& request) override {
    busy_ = true;
    Gizmo g;
    auto got = f_.client().Get(request.NamespacedName, g);
    Hook hook;
    {
      std::lock_guard lock(mu_);
      passes_.push_back({request.String(), got.has_value(), got ? g.size : 0});
      // Copied out so the hook runs without mu_: it may block for seconds, and Passes() must still
      // answer the test thread meanwhile.
      hook = hook_;
    }
    Status st = hook ? hook(f_, got ? &g : nullptr) : Status{};
    busy_ = false;
    if (!st) return std::unexpected(st.error());
    return rt::ReconcileResult{};
  }

  void SetHook(Hook h) {
    std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }
  std::vector<Pass> Passes() const {
    std::lock_guard lock(mu_);
    return passes_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    passes_.clear();
  }
  bool Busy() const { return busy_; }

 private:
  Fixture& f_;
  mutable std::mutex mu_;
  std::vector<Pass> passes_;
  Hook hook_;
  std::atomic<bool> busy_{false};
};

Fixture::Fixture(FixtureOptions options) : options_(std::move(options)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "rtfault-XXXXXX").string();
  dir_ = mkdtemp(tmpl.data());
  devserver::ServerOptions so;
  so.crd_files = {TRELVIX_RUNTIME_TESTDATA "/gizmo-crd.yaml"};
  so.token = options_.token;
  so.bookmark_interval = options_.bookmark_interval;
  // The real server waits 3 s for a version it has not reached; short here, the same answer.
  so.fresh_wait = 100ms;
  server_ = std::make_unique<devserver::DevServer>(so);
  queue_clock_ = std::make_shared<rt::FakeClock>();
}

// Copes with a fixture that never reached Run: the threads are then not joinable and are skipped.
Fixture::~Fixture() {
  // The worker first: it may be inside a pass that talks to the server.
  controller_thread_.request_stop();
  informer_thread_.request_stop();
  if (controller_thread_.joinable()) controller_thread_.join();
  if (informer_thread_.joinable()) informer_thread_.join();
  controller_.reset();
  server_->Stop();
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Status Fixture::StartServer() { return server_->Start(); }

Status Fixture::WriteTokenFile(const std::string& token) {
  return devserver::WritePrivateFile((dir_ / "token").string(), token + "\n");
}

Status Fixture::Connect() {
  // An empty token leaves an empty user entry, so no credentials are configured. The doubled
  // braces below are fmt escapes: token-one becomes {token: token-one}.
  std::string user = "{}";
  if (!options_.token.empty()) {
    if (options_.token_in_file) {
      if (auto st = WriteTokenFile(options_.token); !st) return st;
      user = fmt::format("{{tokenFile: {}}}", (dir_ / "token").string());
    } else {
      user = fmt::format("{{token: {}}}", options_.token);
    }
  }
  std::string kubeconfig = fmt::format(
      "apiVersion: v1\nkind: Config\n"
      "clusters: [{{name: dev, cluster: {{server: \"{}\"}}}}]\n"
      "users: [{{name: dev, user: {}}}]\n"
      "contexts: [{{name: dev, context: {{cluster: dev, user: dev, namespace: default}}}}]\n"
      "current-context: dev\n",
      server_->Url(), user);
  std::string path = (dir_ / "kubeconfig").string();
  if (auto st = devserver::WritePrivateFile(path, kubeconfig); !st) return st;

  // Only KUBECONFIG is answered, and the service account directory is one this fixture never
  // creates, so the developer's or a pod's own credentials cannot leak into the test.
  auto cfg = kube::client::ResolveConfig(
      {.getenv = [path](const std::string& k) -> std::optional<std::string> {
         if (k == "KUBECONFIG") return path;
         return std::nullopt;
       },
       .service_account_dir = (dir_ / "no-service-account").string()});
  if (!cfg) return std::unexpected(cfg.error());

  kube::client::ConnectionOptions co;
  co.max_retries = options_.max_retries;
  co.default_timeout = 5s;
  co.connect_timeout = 1s;
  // Records the delay instead of waiting it out, so two 3 s Retry-After answers cost no time and
  // show up in RetrySleeps() as {3s, 3s}. Returning false reports that a stop was requested.
  co.sleep = [this](std::chrono::milliseconds d, std::stop_token stop) {
    std::lock_guard lock(sleeps_mu_);
    sleeps_.push_back(d);
    return !stop.stop_requested();
  };
  auto conn = kube::client::Connection::New(*cfg, co);
  if (!conn) return std::unexpected(conn.error());
  api_ = rt::NewRestApi(*conn);

  rt::InformerOptions io;
  io.resource = GizmoResource();
  io.type = typeid(Gizmo);
  io.decode = rt::DecoderFor<Gizmo>(DecodeGizmo);
  io.watch_timeout_min = 30s;
  io.watch_timeout_max = 60s;
  io.backoff_initial = 10ms;
  io.backoff_max = 100ms;
  io.idle_timeout = options_.idle_timeout;
  informer_ = std::make_unique<rt::Informer>(api_, std::move(io));

  client_ = std::make_unique<rt::Client>(api_);
  if (auto st = client_->Register<Gizmo>(GizmoResource(), GizmoCodec(), informer_.get()); !st)
    return st;

  recorder_ = std::make_shared<Recorder>(*this);
  rt::ControllerOptions ctl;
  ctl.name = "gizmo";
  ctl.clock = queue_clock_;
  // Shares the queue's clock, so stepping it moves backoff and queue waits together.
  ctl.rate_limiter = rt::DefaultControllerRateLimiter(queue_clock_);
  ctl.registry = &registry_;
  controller_ = std::make_unique<rt::Controller>(std::move(ctl), recorder_);
  controller_->Watch(*informer_);
  return {};
}

void Fixture::Run() {
  informer_thread_ = std::jthread([this](std::stop_token stop) { informer_->Run(stop); });
  controller_thread_ = std::jthread([this](std::stop_token stop) { controller_->Run(stop); });
}

bool Fixture::WaitForSync(std::chrono::milliseconds limit) {
  return Eventually([this] { return informer_->HasSynced(); }, false, limit);
}

Result<devserver::ResourceType> Fixture::Type() const {
  auto t = server_->store().FindType("runtime.trelvix.test", "v1", "gizmos");
  if (!t) return Fail("gizmos are not served");
  return *t;
}

// Creates or updates without an HTTP request, so it works while the server is stopped and leaves
// nothing in Requests().
Status Fixture::Put(const std::string& ns, const std::string& name, int64_t size) {
  auto type = Type();
  if (!type) return std::unexpected(type.error());
  auto& store = server_->store();
  auto old = store.Get(*type, "v1", ns, name);
  if (!old) {
    auto made = store.Create(*type, "v1", ns, GizmoJson(ns, name, size));
    if (!made) return std::unexpected(made.error());
    return {};
  }
  // Starts from the stored object, so fields other than size, its resourceVersion among them, go
  // back unchanged.
  nlohmann::json obj = *old;
  obj["spec"]["size"] = size;
  auto updated = store.Update(*type, "v1", ns, name, std::move(obj));
  if (!updated) return std::unexpected(updated.error());
  return {};
}

Status Fixture::Remove(const std::string& ns, const std::string& name) {
  auto type = Type();
  if (!type) return std::unexpected(type.error());
  auto r = server_->store().Delete(*type, "v1", ns, name, nullptr);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<Gizmo> Fixture::ServerObject(const std::string& ns, const std::string& name) {
  auto type = Type();
  if (!type) return std::unexpected(type.error());
  auto j = server_->store().Get(*type, "v1", ns, name);
  if (!j) return std::unexpected(j.error());
  return DecodeGizmo(j->dump());
}

void Fixture::SetHook(Hook hook) { recorder_->SetHook(std::move(hook)); }

std::map<std::string, int64_t> Fixture::Cache() const {
  std::map<std::string, int64_t> out;
  for (const auto& item : informer_->store().List()) {
    // The unchecked cast holds because Connect gave the informer a decoder for Gizmo.
    out[item.meta.key.String()] = std::static_pointer_cast<const Gizmo>(item.object)->size;
  }
  return out;
}

std::vector<Pass> Fixture::Passes() const { return recorder_->Passes(); }
void Fixture::ClearPasses() { recorder_->Clear(); }

std::vector<std::string> Fixture::Requests() const {
  std::vector<std::string> out;
  for (const auto& r : server_->Requests()) {
    auto at = r.path.find("/gizmos");
    if (at == std::string::npos) continue;
    std::string what;
    // Tested before LIST, since a watch is also a GET on the collection path.
    if (r.query.find("watch=true") != std::string::npos ||
        r.query.find("watch=1") != std::string::npos) {
      what = "WATCH";
    } else if (r.method == "GET" && at + 7 == r.path.size()) {
      what = "LIST";
    } else {
      what = r.method + " " + r.path.substr(r.path.rfind('/') + 1);
    }
    out.push_back(fmt::format("{} {}", what, r.status));
  }
  return out;
}

std::vector<std::chrono::milliseconds> Fixture::RetrySleeps() const {
  std::lock_guard lock(sleeps_mu_);
  return sleeps_;
}

// A failed pass waiting out its backoff still counts as unsettled.
bool Fixture::Settled() {
  return !recorder_->Busy() && controller_->queue().Len() == 0 &&
         controller_->queue().Waiting().empty();
}

// With step_clock, each 3 ms poll moves the queue clock 10 ms, so a 4 s queue wait takes about 400
// polls, or 1.2 s. Pass false where a delayed retry must stay put.
bool Fixture::Eventually(const std::function<bool()>& pred, bool step_clock,
                         std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    if (step_clock) queue_clock_->Step(10ms);
    std::this_thread::sleep_for(3ms);
  }
  // One last look, in case the condition came true during the final sleep.
  return pred();
}

// Greedy subsequence match, where each wanted entry uses up its own request. Wanting WATCH, LIST,
// WATCH from WATCH, WATCH, LIST, WATCH moves i through 1, 1, 2, 3 and succeeds; an empty want
// always does.
bool InOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& g : got) {
    if (i < want.size() && g == want[i]) ++i;
  }
  return i == want.size();
}

}  // namespace trelvix::runtime_test
