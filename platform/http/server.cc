/*
 * Binds the listening socket first and serves on it later, as two separate steps. Listen splits
 * the address, binds and returns the server; Start runs the accept loop on a thread; Stop ends
 * that loop and joins the thread. The two sides meet in two atomic flags: stopping_ marks an end
 * that was asked for, done_ one that has happened.
 */
#include "platform/http/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace trelvix::http {

const Error ErrServerClosed = Error::Sentinel("http: Server closed");

Result<HostPort> SplitHostPort(std::string_view address) {
  // The last colon splits, so "[::1]:0" gives host "[::1]" and port "0".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Failf("address {}: missing port in address", address);
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return Failf("address {}: missing ']' in address", address);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // Without brackets the host's end is ambiguous: "::1:80" would leave "::1".
    return Failf("address {}: too many colons in address", address);
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The number must use up the whole text, so "80x" is refused like "http".
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return Failf("address {}: invalid port \"{}\"", address, port);
  }
  return HostPort{host.empty() ? "0.0.0.0" : std::string(host), p};
}

Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, ServerOptions options) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(Error::Context(fmt::format("listen tcp {}", address), hp.error()));
  auto svr = std::make_unique<httplib::Server>();
  svr->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  if (options.read_timeout) svr->set_read_timeout(options.read_timeout->count(), 0);
  if (options.keep_alive_max_count) svr->set_keep_alive_max_count(*options.keep_alive_max_count);
  // Cleared so that an older errno isn't reported as the bind failure; if it is still 0
  // afterwards, the general message is used.
  errno = 0;
  int port = hp->port;
  bool ok;
  if (port == 0) {
    port = svr->bind_to_any_port(hp->host);
    ok = port > 0;
  } else {
    ok = svr->bind_to_port(hp->host, port);
  }
  if (!ok) {
    int err = errno;
    if (err != 0) return Failf("listen tcp {}: bind: {}", address, std::strerror(err));
    return Failf("listen tcp {}: unable to resolve or bind", address);
  }
  return std::unique_ptr<Server>(new Server(std::string(address), *hp, port, std::move(svr)));
}

Server::Server(std::string address, HostPort hp, int port, std::unique_ptr<httplib::Server> svr)
    : address_(std::move(address)), host_port_(std::move(hp)), port_(port), svr_(std::move(svr)) {}

Server::~Server() { (void)Stop(); }

std::string Server::BoundAddress() const {
  if (host_port_.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host_port_.host, port_);
  return fmt::format("{}:{}", host_port_.host, port_);
}

void Server::Start(std::function<void(const Error&)> on_error) {
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this, on_error = std::move(on_error)] {
    bool ok = svr_->listen_after_bind();
    // Set before on_error runs, but Stop still joins, so it returns only after the callback has
    // finished.
    done_.store(true);
    if (!ok && !stopping_.load() && on_error) on_error(Error("http: serving ended unexpectedly"));
  });
}

Status Server::Stop() {
  if (stopped_) return {};
  stopped_ = true;
  // Must come before stop(), or the serving thread could take the requested end for a failure and
  // call on_error.
  stopping_.store(true);
  // The listening socket is only closed by a running server, so one that never started is
  // started here and stopped at once.
  if (!started_) Start();
  // stop() acts only once the serving loop runs, and must act once: wait for the loop to
  // come up, stop it, then wait for the thread to leave it.
  bool stop_sent = false;
  // done_ also ends the wait when serving failed by itself and is_running() never turns true.
  while (!done_.load()) {
    if (!stop_sent && svr_->is_running()) {
      svr_->stop();
      stop_sent = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (thread_.joinable()) thread_.join();
  return {};
}

}  // namespace trelvix::http
