#pragma once

// The daemon hooks of a "service" root and the running of a command's post-run hooks
// outside the command platform's normal flow. DaemonPreRunE, DaemonPostRunE and InitPProf
// are declared in cli/cli.h.

#include "platform/base/error.h"
#include "platform/command/command.h"

namespace trelvix::cli {

// Runs the command's post-run hook and then the nearest persistent post-run hook up its
// parents, in the order the command platform runs them after a successful action.
Status GracefulShutdown(command::Command& cmd, const command::Args& args = {});

}  // namespace trelvix::cli
