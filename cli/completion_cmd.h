#pragma once

#include "platform/base/error.h"
#include "platform/command/command.h"

namespace trelvix::cli {

// Write the completion script of the whole tree to the executing command's output.
Status CmplBashCmdRunE(command::Command& cmd, const command::Args& args);
Status CmplZshCmdRunE(command::Command& cmd, const command::Args& args);
Status CmplPwrshCmdRunE(command::Command& cmd, const command::Args& args);

}  // namespace trelvix::cli
