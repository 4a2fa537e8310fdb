#pragma once

// Locating and reading the configuration file, once per execution.

#include "platform/base/error.h"

namespace trelvix::cli {

// The initializer: the explicit file (--config, else $CONFIG) or the first file named
// after the root with a supported extension in the search directories. An unusable
// explicit file is an error ("unable to read config"); a searched one that is missing or
// unusable is logged at debug level and the run goes on. Sets the store's `config` key.
Status OnCommandInit();

}  // namespace trelvix::cli
