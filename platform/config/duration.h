#pragma once

// Settings read durations in the same text form as the command line ("5m", "1h30m", "1.5s",
// "0"), so they share its parser and printer.

#include "platform/command/duration.h"

namespace trelvix::config {

using command::FormatDuration;
using command::ParseDuration;

}  // namespace trelvix::config
