#include "cli/signals_pprof.h"

namespace trelvix::cli {

void ProfilingServer::Start(const std::string& address) {
  std::lock_guard lock(mu_);
  on_ = true;
  // Each connection serves one request and idle clients are dropped soon, so a stop is
  // never held up by a connection.
  auto server = http::Server::Listen(address, {.read_timeout = std::chrono::seconds(1),
                                               .keep_alive_max_count = 1});
  // The address actually bound, which differs from the one asked for with port 0.
  logger_.WithField("address", server ? (*server)->BoundAddress() : address).Warning("starting pprof server");
  if (!server) {
    logger_.WithError(server.error()).Error("unable to start pprof server");
    return;
  }
  server_ = std::move(*server);
  stop_ = std::make_shared<std::atomic<bool>>(false);
  // The CPU profiler's own statistics line goes to the log, not to standard error.
  pprof::Register(server_->router(), stop_, [logger = logger_](std::string_view line) {
    logger.Debug(std::string(line));
  });
  server_->Start([logger = logger_](const Error& err) {
    logger.WithError(err).Error("unable to start pprof server");
  });
}

void ProfilingServer::Stop() {
  std::lock_guard lock(mu_);
  if (!on_) return;
  on_ = false;
  Status st;
  if (server_) {
    stop_->store(true);
    st = server_->Stop();
    server_.reset();
  }
  if (!st) {
    logger_.WithError(st.error()).Error("unable to stop pprof server");
  } else {
    logger_.Warning("stopped pprof server");
  }
}

void ProfilingServer::Toggle(const std::string& address) {
  if (On()) {
    Stop();
  } else {
    Start(address);
  }
}

bool ProfilingServer::On() const {
  std::lock_guard lock(mu_);
  return on_;
}

std::string ProfilingServer::BoundAddress() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->BoundAddress() : "";
}

}  // namespace trelvix::cli
