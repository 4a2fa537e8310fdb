#pragma once

// Entry formatters: json, key=value text and the coloured "pretty" line, with the two
// timestamp layouts.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/log/record.h"

namespace trelvix::log {

enum class TimestampLayout {
  // 2024-03-20T11:52:25.000Z, 2024-03-20T12:52:25.000+01:00
  kIso,
  // 03-20|11:52:25.000
  kShort,
};

// Formats `t` in `layout`. `utc_offset` fixes the zone; without it the local zone is used.
std::string FormatTimestamp(std::chrono::system_clock::time_point t, TimestampLayout layout,
                            std::optional<std::chrono::seconds> utc_offset = std::nullopt);

class Formatter {
 public:
  virtual ~Formatter() = default;
  // The entry's bytes, ending with a newline.
  virtual Result<std::string> Format(const Record& record) const = 0;
};

struct FormatOptions {
  TimestampLayout layout = TimestampLayout::kIso;
  // Fixed zone for timestamps (tests); the local zone when unset.
  std::optional<std::chrono::seconds> utc_offset;
};

// One JSON object per entry: "time", "level", "msg", then the fields; with caller
// reporting "func" and "file" ("path:line"). A field that would clash with one of those
// keys is written as "fields.<key>". <, > and & are written as themselves.
class JsonFormatter : public Formatter {
 public:
  explicit JsonFormatter(FormatOptions options = {}) : options_(options) {}
  Result<std::string> Format(const Record& record) const override;

 private:
  FormatOptions options_;
};

// One line of key=value pairs: time, level, msg, func, file, then the fields sorted by
// key. Values that hold anything besides letters, digits and -._/@^+ are quoted.
class TextFormatter : public Formatter {
 public:
  explicit TextFormatter(FormatOptions options = {}) : options_(options) {}
  Result<std::string> Format(const Record& record) const override;

 private:
  FormatOptions options_;
};

// A human-readable line, always coloured: the level name in full, upper case and padded
// to the longest name, the timestamp in brackets, the message, then coloured key=value
// fields.
class PrettyFormatter : public Formatter {
 public:
  explicit PrettyFormatter(FormatOptions options = {.layout = TimestampLayout::kShort})
      : options_(options) {}
  Result<std::string> Format(const Record& record) const override;

 private:
  FormatOptions options_;
};

}  // namespace trelvix::log
