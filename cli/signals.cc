#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <thread>

#include "cli/cli.h"
#include "cli/hooks.h"

namespace trelvix::cli {
namespace {

std::atomic<SignalTask*> g_task{nullptr};

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  return set;
}

// The signal's default effect, as if it had never been blocked.
void DefaultAction(int signo) {
  std::signal(signo, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signo);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);  // its default is to be ignored: keep receiving
}

void Receive() {
  sigset_t set = HandledSignals();
  while (true) {
    int signo = sigwaitinfo(&set, nullptr);
    if (signo < 0) continue;  // EINTR
    SignalTask* task = g_task.load();
    if (task == nullptr) {
      DefaultAction(signo);
    } else {
      task->Handle(signo);
    }
  }
}

void ExitNow(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

void BlockSignals() {
  sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static std::once_flag once;
  std::call_once(once, [] { std::thread(Receive).detach(); });
}

std::string SignalText(int signo) {
  const char* s = strsignal(signo);
  return s != nullptr ? s : std::to_string(signo);
}

SignalTask::SignalTask(command::Command& cmd, log::Entry logger, bool service,
                       std::function<std::string()> debug_address, std::function<void(int)> exit)
    : cmd_(cmd),
      logger_(logger),
      service_(service),
      debug_address_(std::move(debug_address)),
      exit_(std::move(exit)),
      pprof_(std::move(logger)) {}

void SignalTask::Autostart(bool enabled) {
  if (service_ && enabled) pprof_.Start(debug_address_());
}

void SignalTask::Handle(int signo) {
  logger_.WithField("sig", SignalText(signo)).Info("received signal");
  if (signo == SIGINT || signo == SIGTERM) {
    if (auto st = GracefulShutdown(cmd_); !st) {
      logger_.WithError(st.error()).Fatalf("unable to stop {}", cmd_.Name());
      return;  // the fatal entry ended the process unless the logger was told otherwise
    }
    if (service_) pprof_.Stop();
    exit_(0);
  } else if (signo == SIGUSR2 && service_) {
    pprof_.Toggle(debug_address_());
  }
}

void StartSignalTask(command::Command& cmd) {
  BlockSignals();
  Framework& fw = State();
  config::Store* store = fw.store.get();
  bool service = fw.type == "service";
  std::string address_key = Key({"debug", "address"});
  auto* task = new SignalTask(  // lives until the process ends, like the thread using it
      cmd, fw.logger, service, [store, address_key] { return store->GetString(address_key); }, ExitNow);
  task->Autostart(service && store->GetBool(Key({"debug", "autostart"})));
  // A task of an earlier execution may still be answering a signal: keep every task.
  static auto* tasks = new std::vector<std::unique_ptr<SignalTask>>();
  static std::mutex tasks_mu;
  std::lock_guard lock(tasks_mu);
  tasks->emplace_back(task);
  g_task.store(task);
}

}  // namespace trelvix::cli
