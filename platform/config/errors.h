#pragma once

// The store's error values, compared with Error::Is.

#include "platform/base/error.h"

namespace trelvix::config {

// No configuration file: the searched name exists in none of the paths, or the named file
// does not exist. A caller that only searched usually goes on without a file.
const Error& ErrConfigFileNotFound();

// The extension (or the configured type) names no format the store reads and writes.
const Error& ErrUnsupportedConfigType();

// A configuration file that exists but cannot be parsed; the text names the file and line.
const Error& ErrConfigParse();

}  // namespace trelvix::config
