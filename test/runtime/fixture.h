#pragma once

// The runtime wired as the controller runs it, against an in-process development API
// server: kubeconfig resolution, the REST client over loopback, the informer on the real
// clock with short back-offs, and one controller whose queue runs on a fake clock so tests
// step through rate-limited retries instead of sleeping.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devserver/server.h"
#include "platform/base/error.h"
#include "platform/kube/client/connection.h"
#include "platform/kube/runtime/client.h"
#include "platform/kube/runtime/clock.h"
#include "platform/kube/runtime/controller.h"
#include "platform/kube/runtime/informer.h"
#include "platform/kube/runtime/metrics/registry.h"
#include "test/runtime/gizmo.h"

namespace trelvix::runtime_test {

using namespace std::chrono_literals;

struct FixtureOptions {
  // The bearer token the server requires ("" for none).
  std::string token;
  // The kubeconfig's user names a tokenFile holding the token instead of the token itself.
  bool token_in_file = false;
  // Retries of 429/5xx answers with Retry-After inside the connection.
  int max_retries = 2;
  kube::runtime::Duration idle_timeout = 2s;
  std::chrono::milliseconds bookmark_interval{50};
};

// One reconcile pass as the reconciler saw it.
struct Pass {
  std::string key;
  bool found = false;  // the cache held the object
  int64_t size = 0;
  bool operator==(const Pass&) const = default;
};

class Fixture {
 public:
  // Runs inside a pass with what the cache held; an error fails the pass.
  using Hook = std::function<Status(Fixture&, const Gizmo*)>;

  explicit Fixture(FixtureOptions options = {});
  ~Fixture();
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  // Starts the server (a free port, kept across restarts).
  Status StartServer();
  // Writes the kubeconfig, resolves it as the controller does and builds the runtime.
  Status Connect();
  // Starts the informer and the controller's worker.
  void Run();
  bool WaitForSync(std::chrono::milliseconds limit = 10s);

  // Writes that bypass the client under test, straight into the server's store.
  Status Put(const std::string& ns, const std::string& name, int64_t size);
  Status Remove(const std::string& ns, const std::string& name);
  Result<Gizmo> ServerObject(const std::string& ns, const std::string& name);

  // Writes `token` to the token file the kubeconfig names.
  Status WriteTokenFile(const std::string& token);

  void SetHook(Hook hook);

  // What the cache holds: key -> spec.size.
  std::map<std::string, int64_t> Cache() const;
  std::vector<Pass> Passes() const;
  void ClearPasses();
  // Requests for gizmos as "LIST 200", "WATCH 410", "PUT a 409", in the order served.
  std::vector<std::string> Requests() const;
  // The waits the connection took before retrying (never slept for real).
  std::vector<std::chrono::milliseconds> RetrySleeps() const;
  // Nothing queued, nothing waiting, no pass running.
  bool Settled();

  // Polls pred for up to `limit`; with step_clock the queue's clock moves 10 ms each try.
  bool Eventually(const std::function<bool()>& pred, bool step_clock = true,
                  std::chrono::milliseconds limit = 10s);

  devserver::DevServer& server() { return *server_; }
  kube::runtime::FakeClock& queue_clock() { return *queue_clock_; }
  kube::runtime::Informer& informer() { return *informer_; }
  kube::runtime::Controller& controller() { return *controller_; }
  const kube::runtime::Client& client() const { return *client_; }

 private:
  class Recorder;
  Result<devserver::ResourceType> Type() const;

  FixtureOptions options_;
  std::filesystem::path dir_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<kube::runtime::FakeClock> queue_clock_;
  kube::runtime::metrics::Registry registry_;
  std::shared_ptr<kube::runtime::Api> api_;
  std::unique_ptr<kube::runtime::Informer> informer_;
  std::unique_ptr<kube::runtime::Client> client_;
  std::shared_ptr<Recorder> recorder_;
  std::unique_ptr<kube::runtime::Controller> controller_;
  mutable std::mutex sleeps_mu_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::jthread informer_thread_;
  std::jthread controller_thread_;
};

// True when `want` appears in `got` in order (other entries may come between).
bool InOrder(const std::vector<std::string>& got, const std::vector<std::string>& want);

}  // namespace trelvix::runtime_test
