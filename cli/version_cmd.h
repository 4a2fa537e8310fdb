#pragma once

#include "platform/base/error.h"
#include "platform/command/command.h"

namespace trelvix::cli {

// version [--verbose|--buildinfo]: the root's version template, the verbose block, or the
// executable's build information, on the root command's output.
Status VersionCmdRun(command::Command& cmd, const command::Args& args);

}  // namespace trelvix::cli
