#pragma once

// Interrupt and terminate for long-running processes. One process-wide dispatcher owns
// the signal handlers and fans each signal out to every subscriber, so the manager's stop
// and other listeners (the command framework's signal task) all hear the same signal.

#include <atomic>
#include <csignal>
#include <memory>
#include <functional>
#include <stop_token>
#include <vector>

namespace trelvix::kube::runtime {

using SignalCallback = std::function<void(int signo)>;

// Calls cb on the dispatcher's thread for each of signals that arrives. Returns an id.
int SubscribeSignals(const std::vector<int>& signals, SignalCallback cb);
void UnsubscribeSignals(int id);

// Stops on the first interrupt or terminate; the second calls exit_fn(1).
class SignalStop {
 public:
  explicit SignalStop(std::function<void(int)> exit_fn = {});
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  std::stop_token token() const { return state_->source.get_token(); }

 private:
  // Shared with the dispatcher, which may be running the callback while this is destroyed.
  struct State {
    std::stop_source source;
    std::function<void(int)> exit;
    std::atomic<int> seen{0};
  };
  std::shared_ptr<State> state_;
  int id_;
};

// The process's signal-aware stop token, made on first call; a second signal ends the
// process with status 1 at once.
std::stop_token SetupSignalHandler();

}  // namespace trelvix::kube::runtime
