#pragma once

// A small HTTP server on cpp-httplib. The listening socket is opened by Listen, so a busy
// or malformed address fails at once; serving runs on its own thread between Start and
// Stop, which may be called from any thread. Only SO_REUSEADDR is set: SO_REUSEPORT would
// let a second server bind the same port.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/base/error.h"

namespace trelvix::http {

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port", "[v6]:port" or ":port" (all interfaces). The port is a number 0..65535;
// 0 picks a free one.
Result<HostPort> SplitHostPort(std::string_view address);

struct ServerOptions {
  // How long a connection may take to send its request; unset keeps the library default.
  std::optional<std::chrono::seconds> read_timeout;
  // Requests served per connection; 1 closes each connection after its answer so that
  // Stop never waits for idle keep-alive connections.
  std::optional<size_t> keep_alive_max_count;
};

// Returned by Serve once the server was stopped.
extern const Error ErrServerClosed;

class Server {
 public:
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Register handlers here before Start.
  httplib::Server& router() { return *svr_; }

  // The address as given and the one actually bound (with the chosen port for port 0).
  const std::string& address() const { return address_; }
  std::string BoundAddress() const;
  int port() const { return port_; }

  // Serves on a new thread until Stop. `on_error` hears of serving that ended for any
  // reason but Stop.
  void Start(std::function<void(const Error&)> on_error = {});
  // Closes the listener at once and waits for the serving thread; safe to call twice, and
  // without Start.
  Status Stop();

 private:
  Server(std::string address, HostPort hp, int port, std::unique_ptr<httplib::Server> svr);

  std::string address_;
  HostPort host_port_;
  int port_;
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace trelvix::http
