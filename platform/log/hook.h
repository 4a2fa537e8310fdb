#pragma once

// Hooks see every emitted entry whose level they list, after the logger decided to emit it
// and before the logger writes to its own output.

#include <vector>

#include "platform/base/error.h"
#include "platform/log/level.h"
#include "platform/log/record.h"

namespace trelvix::log {

class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  // An error is reported on standard error as a failed hook; logging goes on.
  virtual Status Fire(const Record& record) = 0;
};

}  // namespace trelvix::log
