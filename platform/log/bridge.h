#pragma once

// The adapter that hands the controller framework's messages to an entry. Names join with
// "." into the field "logger"; informational messages come one step lower (verbosity 0 as
// debug, anything above as trace); errors stay at error level with the field "error".

#include <source_location>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/log/entry.h"

namespace trelvix::log {

class Bridge {
 public:
  Bridge(Entry base, std::string name);

  Bridge WithName(std::string_view name) const;
  Bridge WithValues(const Fields& fields) const;

  static Level LevelFor(int verbosity) { return verbosity <= 0 ? Level::kDebug : Level::kTrace; }
  bool Enabled(int verbosity) const { return base_.logger().IsEnabled(LevelFor(verbosity)); }

  void Info(int verbosity, std::string message, const Fields& fields = {},
            std::source_location where = std::source_location::current()) const;
  void Error(const trelvix::Error& err, std::string message, const Fields& fields = {},
             std::source_location where = std::source_location::current()) const;

  const std::string& name() const { return name_; }

 private:
  Entry base_;  // carries the "logger" field
  std::string name_;
};

}  // namespace trelvix::log
