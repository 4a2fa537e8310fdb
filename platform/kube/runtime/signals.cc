/*
 * Carries signals out of handler context through a pipe: the handler writes the signal number as
 * one byte, and a detached thread reads it and runs the matching callbacks as ordinary code. The
 * first subscription creates the hub and its thread, and each subscription installs handlers for
 * the numbers it names. SignalStop is one such subscriber and counts signals to tell the first
 * from later ones.
 */
#include "platform/kube/runtime/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace trelvix::kube::runtime {
namespace {

int g_pipe[2] = {-1, -1};

// Does no more than write, which is async-signal-safe; taking the hub's lock or running callbacks
// here could deadlock. errno is put back so that the interrupted code does not see a change.
extern "C" void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // A full pipe drops the signal, as a full signal queue would.
  [[maybe_unused]] auto n = write(g_pipe[1], &b, 1);
  errno = saved;
}

struct Hub {
  std::mutex mu;
  std::map<int, std::pair<std::set<int>, SignalCallback>> subs;
  std::set<int> installed;
  int next_id = 1;
  std::thread thread;

  void Start() {
    if (pipe2(g_pipe, O_CLOEXEC) != 0) return;
    // Only the write end is non-blocking: a handler must not hang on a full pipe, while the
    // thread's read should sleep until a byte comes.
    fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    thread = std::thread([this] { Loop(); });
    thread.detach();  // lives as long as the process
  }

  void Loop() {
    while (true) {
      unsigned char b = 0;
      ssize_t n = read(g_pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Callbacks are copied under the lock and run after its release, so a callback may itself
      // subscribe or unsubscribe without deadlock.
      std::vector<SignalCallback> targets;
      {
        std::lock_guard lock(mu);
        for (auto& [id, sub] : subs) {
          if (sub.first.count(b) > 0) targets.push_back(sub.second);
        }
      }
      for (auto& cb : targets) cb(b);
    }
  }

  void Install(int signo) {
    if (!installed.insert(signo).second) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(signo, &sa, nullptr);
  }
};

Hub& TheHub() {
  static Hub* hub = [] {
    auto* h = new Hub();
    h->Start();
    return h;
  }();
  return *hub;
}

}  // namespace

int SubscribeSignals(const std::vector<int>& signals, SignalCallback cb) {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mu);
  int id = hub.next_id++;
  hub.subs[id] = {std::set<int>(signals.begin(), signals.end()), std::move(cb)};
  for (int s : signals) hub.Install(s);
  return id;
}

void UnsubscribeSignals(int id) {
  Hub& hub = TheHub();
  std::lock_guard lock(hub.mu);
  // The handler stays installed, so a signal with no subscriber left is read and dropped instead
  // of taking its default action.
  hub.subs.erase(id);
}

SignalStop::SignalStop(std::function<void(int)> exit_fn) : state_(std::make_shared<State>()) {
  state_->exit = exit_fn ? std::move(exit_fn) : [](int code) { std::_Exit(code); };
  id_ = SubscribeSignals({SIGINT, SIGTERM}, [s = state_](int) {
    // Both signals share one count: SIGINT then SIGTERM reads 0, then 1, so the second one exits.
    if (s->seen++ == 0) s->source.request_stop();
    else s->exit(1);
  });
}

SignalStop::~SignalStop() { UnsubscribeSignals(id_); }

std::stop_token SetupSignalHandler() {
  static auto* stop = new SignalStop();
  return stop->token();
}

}  // namespace trelvix::kube::runtime
