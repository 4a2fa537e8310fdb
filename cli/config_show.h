#pragma once

#include "platform/base/error.h"
#include "platform/command/command.h"

namespace trelvix::cli {

// config show <extension>: writes the current settings to $TMPDIR (or /tmp) as
// <root>-config.<extension>, then prints the file. The file stays.
Status ConfShowCmdRun(command::Command& cmd, const command::Args& args);

}  // namespace trelvix::cli
