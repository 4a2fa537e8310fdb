#pragma once

// The development Kubernetes API server: JSON over HTTP(S), discovery, CRUD, merge and JSON
// patch, list paging and selectors, watch with bookmarks and 410, deletion with finalizers,
// bearer tokens, TLS, and fault injection for tests. It knows nothing of our resource
// model: it serves the resources of the CustomResourceDefinitions it is given.
//
// In-process use (tests):
//   DevServer server({.crd_files = {"devserver/testdata/widget-crd.yaml"}});
//   ASSERT_TRUE(server.Start());
//   ... talk to server.Url() ...
//   server.DropWatches();      // fault injection
//   server.Stop(); server.Start();  // restart on the same port, objects kept

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devserver/faults.h"
#include "devserver/resource_type.h"
#include "devserver/store.h"
#include "platform/base/error.h"

namespace httplib {
class Server;
}

namespace trelvix::devserver {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 picks a free port; a restart keeps the one picked
  std::vector<std::string> crd_files;
  std::vector<ResourceType> types;  // served in addition to those of crd_files
  std::string token;                // when set, requests need "Authorization: Bearer <token>"
  bool tls = false;                 // a self-signed CA and server certificate, made at start
  StoreOptions store;
  std::chrono::milliseconds bookmark_interval{5000};
  std::chrono::seconds max_watch_timeout{1800};  // for watches without timeoutSeconds
  // How long one write to a client may block. A watch whose client stops reading must live
  // until its own queue overflows and it can end with 410, as on a real server, which sets
  // no such limit; the library's default of 5 s cut it silently first on a slow machine.
  std::chrono::seconds write_timeout{60};
  // Connections served at once, open watches among them; each has a thread of its own. One
  // more, or one while fewer than 32 file descriptors are left, is answered 429 at once.
  size_t max_connections = 4096;
  // A request's head must be in within this of its first byte, or the connection is closed
  // (a real server's ReadHeaderTimeout); its body within body_timeout of the head, or it gets
  // 504 Timeout (a real server's request timeout for requests other than watches). A head
  // over 1 MiB gets 431.
  std::chrono::milliseconds read_header_timeout{32'000};
  std::chrono::milliseconds body_timeout{60'000};
  // Keeps every request for Requests(); the standalone server, which nothing asks, does not.
  bool record_requests = true;
  // How long a list or watch from a resourceVersion not reached yet waits for it before the
  // "too large resource version" answer (as long as the real server waits).
  std::chrono::milliseconds fresh_wait{3000};
  // When set, the objects are loaded from this file at the first start and written back to
  // it (atomically) as they change and at every stop.
  std::string state_file;
};

// One request as served, for tests that check what a client sent.
struct RequestRecord {
  std::string method;
  std::string path;
  std::string query;  // "a=b&c=d" in the order sent
  int status = 0;
  std::string content_encoding;  // of the answer: "gzip", or "" when sent plain
};

class ConnectionSet;

class DevServer {
 public:
  explicit DevServer(ServerOptions options = {});
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Loads the CRDs (first start only), binds and serves in a background thread. After Stop,
  // Start serves again on the same port with the same objects.
  Status Start();
  // Cuts open watches and stops listening; objects stay.
  void Stop();
  bool Running() const;

  int Port() const { return port_; }
  std::string Url() const;
  // PEM of the CA that signed the server certificate ("" without TLS).
  const std::string& CaPem() const { return ca_pem_; }
  // A kubeconfig with one cluster, user, context, current-context set.
  std::string Kubeconfig() const;
  Status WriteKubeconfig(const std::string& path) const;

  Store& store() { return *store_; }

  // Fault injection.
  void DropWatches();                    // cut every open watch stream
  void CutNextWatchEvents(int n = 1);    // write half an event line, then close
  void FailNext(const FaultRule& rule);  // answer matching requests with a code
  void ClearFaults();                    // rules, delays, modes
  void SetResponseDelay(std::chrono::milliseconds delay);
  void SetStreamDelay(std::chrono::milliseconds delay);  // slow watch streams
  void SetUnavailable(bool on);                          // 503 for everything
  // The bearer token requests need from the next Start on (token rotation); call while
  // stopped, as requests read it unlocked.
  void SetToken(std::string token) { options_.token = std::move(token); }
  void SetBookmarksOnly(bool on);  // watches deliver no events, only bookmarks
  // A watch from a compacted version gets, like the real server, a 200 stream with one ERROR
  // event (410 Expired). With this on it gets an HTTP 410 Status response instead.
  void SetExpiredAsHttpError(bool on);
  void Compact() { store_->Compact(); }
  int OpenWatches() const { return open_watches_.load(); }

  std::vector<RequestRecord> Requests() const;
  void ClearRequests();

 private:
  class Handler;
  void Record(RequestRecord record);

  ServerOptions options_;
  std::unique_ptr<Store> store_;
  Faults faults_;
  std::unique_ptr<Handler> handler_;
  std::shared_ptr<ConnectionSet> connections_;
  bool loaded_ = false;
  int port_ = 0;
  std::string ca_pem_, cert_pem_, key_pem_;
  // --state: loads it, or finds it missing (a fresh store).
  Status LoadState();
  Status SaveState(bool clean);
  void StartStateWriter();
  void StopStateWriter();

  std::unique_ptr<httplib::Server> http_;
  std::thread listener_;
  std::thread state_writer_;
  std::atomic<bool> state_writer_stop_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_watches_{0};
  mutable std::mutex log_mu_;
  std::vector<RequestRecord> requests_;
};

}  // namespace trelvix::devserver
