#pragma once

// The store's error values. Compare with Error::Is; a parse error also carries a
// ParseErrorDetail (file and line) found with Error::As.

#include <string>

#include "platform/base/error.h"

namespace trelvix::config {

// No configuration file: the searched name exists in none of the paths, or the named file
// does not exist. A caller that only searched usually goes on without a file.
const Error& ErrConfigFileNotFound();

// The extension (or the configured type) names no format the store reads and writes.
const Error& ErrUnsupportedConfigType();

// A configuration file that exists but cannot be parsed.
const Error& ErrConfigParse();

struct ParseErrorDetail : ErrorDetail {
  ParseErrorDetail(std::string f, int l) : file(std::move(f)), line(l) {}
  std::string file;  // as given to the reader; may be empty for in-memory text
  int line = 0;      // 1-based; 0 when the reader could not tell
};

}  // namespace trelvix::config
