/*
 * Runs an HTTP or HTTPS server over an object store that outlives restarts. Start loads types,
 * saved state and certificates once, then binds the port and starts the listener thread and, with
 * a state file, a writer thread. A request passes Before, which may answer it with an injected
 * fault or an authentication error, and otherwise reaches Serve, which routes it to the store and
 * logs it. Stop raises stopping_, wakes the waiters in the store, joins the threads and saves
 * last. Connection threads share the faults, the atomic flags and the request log, which has its
 * own lock.
 */
#include "devserver/server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "devserver/api_status.h"
#include "devserver/connections.h"
#include "devserver/kubeconfig.h"
#include "devserver/object_meta.h"
#include "devserver/request_router.h"
#include "devserver/say.h"
#include "devserver/tls.h"

namespace trelvix::devserver {
namespace {

// Hashing first makes the comparison independent of where and whether the lengths differ.
bool SameSecret(const std::string& a, const std::string& b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  // Takes the same time wherever the two digests differ, which memcmp does not promise.
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// SO_REUSEADDR lets a restart bind the port while old connections are still in TIME_WAIT.
// SO_REUSEPORT is left out, since it would let two servers listen on one port.
void ReuseAddressOnly(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why the library could not listen: it says nothing itself. A host that does not resolve
// leaves errno to chance, so it is resolved again to tell that case apart.
std::string ListenFailure(const std::string& host, int error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // An empty host goes in as null, which with AI_PASSIVE means the wildcard address. The service
  // "0" is there because getaddrinfo refuses a call with both names null.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), "0", &hints, &found);
  if (rc != 0) return gai_strerror(rc);
  freeaddrinfo(found);
  return error != 0 ? std::strerror(error) : "unknown failure";
}

// A wildcard host can be bound but is no address to connect to, so the URL gets the loopback
// address. IPv6 hosts need brackets to keep their colons apart from the port: "::" becomes
// "[::1]".
std::string HostForUrl(const std::string& host) {
  std::string h = host == "0.0.0.0" || host.empty() ? "127.0.0.1" : host == "::" ? "::1" : host;
  return h.find(':') != std::string::npos ? "[" + h + "]" : h;
}

}  // namespace

// Keeps no state but the server reference, so connection threads can use one Handler at once.
// Reply is static because the error handler calls it without an instance.
class DevServer::Handler {
 public:
  explicit Handler(DevServer& server) : server_(server) {}

  httplib::Server::HandlerResponse Before(const httplib::Request& req, httplib::Response& res) {
    // This answer is plain text rather than a Status, and it is not recorded.
    if (LibraryMisreadHead()) {
      res.status = 400;
      res.set_content("400 Bad Request", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Go's server answers `OPTIONS *` itself, before any handler: 200 with no body, having
    // read the request's body within 4 KiB.
    if (req.method == "OPTIONS" && req.target == "*") {
      res.status = 200;
      ReadBodyWithin(4 << 10);
      Record(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // An answer given here never reaches Serve, so it is recorded here. Unhandled requests are
    // left to Serve, or they would be logged twice.
    auto handled = Check(req, res);
    if (handled == httplib::Server::HandlerResponse::Handled) Record(req, res);
    return handled;
  }

  // Recorded before the response goes out, so a client that got its answer finds it logged.
  void Record(const httplib::Request& req, const httplib::Response& res) {
    if (!server_.options_.record_requests) return;
    std::string query;
    // Cut from the raw target, so the query keeps its order and percent-encoding: "/x?a=b%3D"
    // gives "a=b%3D".
    size_t q = req.target.find('?');
    if (q != std::string::npos) query = req.target.substr(q + 1);
    server_.Record({.method = req.method,
                    .path = req.path,
                    .query = query,
                    .status = res.status,
                    .content_encoding = res.get_header_value("Content-Encoding")});
  }

  // The order decides what a client sees: the delay applies to every answer given from here on,
  // and a request without the right token gets 401 and uses up no FailNext rule. Nor does one that
  // arrives while the server is set unavailable.
  httplib::Server::HandlerResponse Check(const httplib::Request& req, httplib::Response& res) {
    if (auto d = server_.faults_.response_delay_ms.load(); d > 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(d);
      // Sleeps in steps of 5 ms, so that Stop does not have to wait out a long delay.
      while (!server_.stopping_ && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (!server_.options_.token.empty()) {
      std::string auth = req.get_header_value("Authorization");
      if (!auth.starts_with("Bearer ") || !SameSecret(auth.substr(7), server_.options_.token)) {
        Reply(res, StatusOf(Unauthorized()));
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (server_.faults_.unavailable) {
      Reply(res, StatusOf(WithCode(503, "")));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (auto f = server_.faults_.Take(req.method, req.path)) {
      Reply(res, StatusOf(WithCode(f->code, f->message, f->retry_after_seconds)));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  static void Reply(httplib::Response& res, const ApiStatus& status) {
    res.status = status.code;
    if (status.retry_after_seconds > 0) {
      res.set_header("Retry-After", std::to_string(status.retry_after_seconds));
    }
    res.set_content(DumpJson(StatusBody(status)) + "\n", "application/json");
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    // The address is formatted per request because port_ is known only after binding;
    // options_.port may still be 0.
    RouterContext ctx{.store = *server_.store_,
                      .faults = server_.faults_,
                      .stopping = server_.stopping_,
                      .open_watches = server_.open_watches_,
                      .server_address = fmt::format("{}:{}", server_.options_.host, server_.port_),
                      .bookmark_interval = server_.options_.bookmark_interval,
                      .max_watch_timeout = server_.options_.max_watch_timeout,
                      .fresh_wait = server_.options_.fresh_wait};
    RouteRequest(ctx, req, res);
    // Compression comes before Record, which reads the Content-Encoding header that it sets.
    CompressLargeAnswer(req, res);
    Record(req, res);
  }

 private:
  DevServer& server_;
};

// The initializers read options_, not the parameter, which has been moved from by then. This
// relies on options_ being declared first. Handler gets *this before the object is complete, and
// only stores the reference.
DevServer::DevServer(ServerOptions options)
    : options_(std::move(options)),
      store_(std::make_unique<Store>(options_.store)),
      handler_(std::make_unique<Handler>(*this)),
      connections_(std::make_shared<ConnectionSet>()),
      port_(options_.port) {}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined
// here.
DevServer::~DevServer() { Stop(); }

Status DevServer::Start() {
  if (Running()) return {};
  // Runs until it has succeeded once. A restart skips it, and so keeps the objects in memory and
  // the same CA, and a kubeconfig handed out earlier stays valid.
  if (!loaded_) {
    for (const auto& t : options_.types) {
      if (auto ok = store_->AddType(t); !ok) return ok;
    }
    for (const auto& file : options_.crd_files) {
      auto types = LoadCrdFile(file);
      if (!types) return std::unexpected(types.error());
      for (const auto& t : *types) {
        if (auto ok = store_->AddType(t); !ok)
          return std::unexpected(Error::Context(file, ok.error()));
      }
    }
    // Comes after the types, so that the store knows them when it restores the objects.
    if (auto ok = LoadState(); !ok) return ok;
    if (options_.tls) {
      auto tls = MakeTlsMaterial({options_.host});
      if (!tls) return std::unexpected(tls.error());
      ca_pem_ = tls->ca_pem;
      cert_pem_ = tls->cert_pem;
      key_pem_ = tls->key_pem;
    }
    loaded_ = true;
  }
  // The set is shared by successive servers and was shut down by the last Stop, so it is reset
  // before the next server uses it.
  connections_->Reset();
  connections_->SetLimit(options_.max_connections);
  http_ = MakeTrackedServer(
      cert_pem_, key_pem_, connections_,
      {.header_timeout = options_.read_header_timeout, .body_timeout = options_.body_timeout});
  if (!http_ || !http_->is_valid()) return Fail("devserver: cannot set up the TLS server");
  // The library listens with a backlog of 5: a burst of clients (a hundred informers starting
  // their watches) overflowed it, and each dropped connection waited a second or more for
  // its SYN to be sent again. The socket it binds is the last one it hands to this callback.
  auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
  http_->set_socket_options([listening](socket_t sock) {
    ReuseAddressOnly(sock);
    *listening = sock;
  });
  // Small request/response pairs on kept-alive connections: without this, Nagle and delayed
  // acknowledgements add tens of milliseconds to every request.
  http_->set_tcp_nodelay(true);
  // 16 MiB, that is 16777216 bytes.
  http_->set_payload_max_length(16 << 20);
  http_->set_keep_alive_timeout(30);
  http_->set_write_timeout(options_.write_timeout.count(), 0);
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return handler_->Before(req, res);
  });
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    handler_->Serve(req, res);
  };
  http_->Get(".*", serve);
  http_->Post(".*", serve);
  http_->Put(".*", serve);
  http_->Patch(".*", serve);
  http_->Delete(".*", serve);
  http_->Options(".*", serve);
  // A body over the library's own limit gets its bare 413; give it the Status a real server
  // sends (the router answers bodies over a real server's limit, below this one).
  http_->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.status != 413 || !res.body.empty())
          return httplib::Server::HandlerResponse::Unhandled;
        Handler::Reply(res, StatusOf(RequestEntityTooLarge(kMaxRequestBodyBytes)));
        return httplib::Server::HandlerResponse::Handled;
      }));
  // Stop left this true. It must be false before the listener runs, or new requests would behave
  // as if the server were stopping.
  stopping_ = false;
  // Cleared so that a failure which sets no errno is reported as unknown, not with the error of
  // some earlier call.
  errno = 0;
  bool bound = false;
  // Port 0 is used up by the first successful bind: port_ then holds the port picked, and a
  // restart takes the other branch.
  if (port_ == 0) {
    int port = http_->bind_to_any_port(options_.host);
    bound = port > 0;
    if (bound) port_ = port;
  } else {
    bound = http_->bind_to_port(options_.host, port_);
  }
  // A second listen on a listening socket only changes its backlog.
  if (bound) ::listen(*listening, SOMAXCONN);
  if (!bound) {
    // Saved first, because destroying the server and resolving the host may both change errno.
    int error = errno;
    http_.reset();
    return Failf("devserver: cannot listen on {}:{}: {}", options_.host, port_,
                 ListenFailure(options_.host, error));
  }
  // Started only once the port is bound. After a failed bind http_ is null and Stop returns at
  // once, so a writer started earlier would never be joined.
  StartStateWriter();
  listener_ = std::thread([this] { http_->listen_after_bind(); });
  // Waits up to about 5 s, in steps of 1 ms, so that a caller can connect as soon as Start
  // returns.
  for (int i = 0; i < 5000 && !http_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!http_->is_running()) {
    Stop();
    return Fail("devserver: the listener did not start");
  }
  return {};
}

void DevServer::Stop() {
  if (!http_) return;
  // The flag is set before the wake-up. The other way round, a waiter could wake, find it still
  // false and go back to sleep.
  stopping_ = true;
  store_->Notify();
  http_->stop();
  // Idle kept-alive connections would hold the stop for their whole keep-alive timeout.
  connections_->Shutdown();
  // The listener thread uses http_, so it has to end before the server is destroyed.
  if (listener_.joinable()) listener_.join();
  http_.reset();
  // The writer ends before the last save; otherwise it could replace the clean file with one
  // marked unclean.
  StopStateWriter();
  if (!options_.state_file.empty()) {
    if (auto ok = SaveState(true); !ok)
      Say(stderr, "devserver: saving the state: {}\n", ok.error().What());
  }
}

Status DevServer::LoadState() {
  if (options_.state_file.empty()) return {};
  std::ifstream in(options_.state_file, std::ios::binary);
  if (!in) {
    // A missing file is a first run and no error; any other failure to open is one.
    if (errno == ENOENT) return {};
    return Failf("open {}: {}", options_.state_file, std::strerror(errno));
  }
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // With false as its last argument, parse returns a discarded value on bad input instead of
  // throwing.
  nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
  if (state.is_discarded()) return Failf("{}: not JSON", options_.state_file);
  // A file without the mark, as well as one written while running, counts as unclean.
  bool clean = state.is_object() && state.value("clean", false);
  if (auto ok = store_->Restore(state, clean); !ok)
    return std::unexpected(Error::Context(options_.state_file, ok.error()));
  return {};
}

Status DevServer::SaveState(bool clean) {
  nlohmann::json state = store_->Snapshot();
  state["clean"] = clean;
  return WritePrivateFile(options_.state_file, state.dump() + "\n");
}

void DevServer::StartStateWriter() {
  if (options_.state_file.empty()) return;
  state_writer_stop_ = false;
  state_writer_ = std::thread([this] {
    auto stopped = [this] { return state_writer_stop_.load(); };
    // Starting from 0 makes the first pass write whenever the store has a version, which replaces
    // the clean mark of an earlier stop.
    uint64_t saved = 0;
    while (!stopped()) {
      // Read before the snapshot is taken: a change in between may cause one write too many, but
      // is not missed.
      uint64_t now = store_->CurrentResourceVersion();
      if (now != saved) {
        // Marked unclean: after a crash the file may lag behind the versions handed out.
        if (auto ok = SaveState(false); !ok)
          Say(stderr, "devserver: saving the state: {}\n", ok.error().What());
        saved = now;
        // Many changes in a burst make one write.
        store_->WaitChange(
            UINT64_MAX, std::chrono::steady_clock::now() + std::chrono::milliseconds(200), stopped);
      }
      // Wakes at least once a second, on a change or on a stop.
      store_->WaitChange(saved, std::chrono::steady_clock::now() + std::chrono::seconds(1),
                         stopped);
    }
  });
}

// Does nothing when no writer runs, as without a state file. The flag is set before Notify, so the
// woken writer sees it.
void DevServer::StopStateWriter() {
  if (!state_writer_.joinable()) return;
  state_writer_stop_ = true;
  store_->Notify();
  state_writer_.join();
}

bool DevServer::Running() const { return http_ != nullptr; }

std::string DevServer::Url() const {
  return fmt::format("{}://{}:{}", options_.tls ? "https" : "http", HostForUrl(options_.host),
                     port_);
}

std::string DevServer::Kubeconfig() const {
  return RenderKubeconfig({.server = Url(), .ca_pem = ca_pem_, .token = options_.token});
}

Status DevServer::WriteKubeconfig(const std::string& path) const {
  return WritePrivateFile(path, Kubeconfig());
}

void DevServer::DropWatches() {
  // Counted up before the wake-up, so that a woken watch already sees the new value.
  faults_.drop_generation++;
  store_->Notify();
}

void DevServer::CutNextWatchEvents(int n) { faults_.cut_next_events = n; }
void DevServer::FailNext(const FaultRule& rule) { faults_.Add(rule); }
void DevServer::ClearFaults() { faults_.Clear(); }
void DevServer::SetResponseDelay(std::chrono::milliseconds d) {
  faults_.response_delay_ms = d.count();
}
void DevServer::SetStreamDelay(std::chrono::milliseconds d) { faults_.stream_delay_ms = d.count(); }
void DevServer::SetUnavailable(bool on) { faults_.unavailable = on; }
void DevServer::SetExpiredAsHttpError(bool on) { faults_.expired_as_http_error = on; }
void DevServer::SetBookmarksOnly(bool on) {
  faults_.bookmarks_only = on;
  store_->Notify();
}

// Called from the threads of different connections, hence the lock.
void DevServer::Record(RequestRecord record) {
  std::lock_guard lock(log_mu_);
  requests_.push_back(std::move(record));
}

// Returns a copy, so a test can go through it while requests still come in.
std::vector<RequestRecord> DevServer::Requests() const {
  std::lock_guard lock(log_mu_);
  return requests_;
}

void DevServer::ClearRequests() {
  std::lock_guard lock(log_mu_);
  requests_.clear();
}

}  // namespace trelvix::devserver
