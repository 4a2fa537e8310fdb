#pragma once

// The root command's own part: its texts, the controller's options and its action.

#include "platform/command/command.h"

namespace trelvix {

void ConfigureRoot(command::Command& root);

}  // namespace trelvix
