#pragma once

// The root command's own part: its texts, the controller's options and its action, which
// runs the controller manager until the process is told to stop.

#include <memory>

#include "platform/command/command.h"
#include "platform/config/store.h"
#include "platform/kube/scheme.h"
#include "platform/log/entry.h"

namespace trelvix {

// Values made once at start-up and only read afterwards.
struct Process {
  std::shared_ptr<kube::Scheme> scheme;
  log::Entry log;
  config::Store* store = nullptr;
};

// Sets the root's texts and options, its action, and a post-run hook that stops a running
// manager (waiting a bounded time for a pass in progress) before the framework's own hook.
void ConfigureRoot(command::Command& root, Process process);

}  // namespace trelvix
