#pragma once

// The signal task: interrupt and terminate stop the process through the executing
// command's post-run hooks with status 0; user signal 2 toggles the profiling server of a
// "service" root. StartSignalTask is declared in cli/cli.h.

#include <functional>
#include <string>

#include "cli/signals_pprof.h"
#include "platform/command/command.h"
#include "platform/log/entry.h"

namespace trelvix::cli {

// Blocks interrupt, terminate and user signal 2 in the calling thread, and so in every
// thread it creates later, and starts the thread that receives them. The entry point calls
// it before anything else. Until StartSignalTask runs, a received signal takes its default
// effect, as it does for the whole run of a nonoperational command.
void BlockSignals();

// How the signal task answers one signal.
class SignalTask {
 public:
  SignalTask(command::Command& cmd, log::Entry logger, bool service,
             std::function<std::string()> debug_address, std::function<void(int)> exit);

  // Profiling server at start when asked for.
  void Autostart(bool enabled);
  void Handle(int signo);
  ProfilingServer& pprof() { return pprof_; }

 private:
  command::Command& cmd_;
  log::Entry logger_;
  bool service_;
  std::function<std::string()> debug_address_;
  std::function<void(int)> exit_;
  ProfilingServer pprof_;
};

// The text of a signal as logged in the field "sig".
std::string SignalText(int signo);

}  // namespace trelvix::cli
