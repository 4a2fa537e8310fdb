#pragma once

// One emitted log entry as formatters and hooks see it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/base/nlohmann_json.h"
#include "platform/log/level.h"

namespace trelvix::log {

// Field values are generic JSON values, so the json form keeps their type and the text
// forms print them as given.
using Value = nlohmann::json;
using Fields = std::map<std::string, Value, std::less<>>;

// Where an entry was made, when caller reporting is on.
struct Caller {
  std::string function;
  std::string file;
  uint32_t line = 0;
};

struct Record {
  Level level = Level::kInfo;
  std::string message;
  std::chrono::system_clock::time_point time;
  Fields fields;
  std::optional<Caller> caller;
};

}  // namespace trelvix::log
