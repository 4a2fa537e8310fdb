#pragma once

// Logging set-up of the command-line framework: the four logging options, the log hook
// that carries format and target, and the errors of a bad set-up. InitLog,
// SetLoggingBasic and SetLoggingHook are declared in cli/cli.h.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/formatter.h"
#include "platform/log/hook.h"
#include "platform/log/writer.h"

namespace trelvix::cli {

const Error& ErrUnknownLogFormat();     // "unknown log format"
const Error& ErrUnknownLogTarget();     // "unknown log target defined"
const Error& ErrLogFilePathRequired();  // "log file path required"

// The formatter of "json", "keyvalue", "text" or "pretty" (exact names); any other name
// fails with "unknown log format: <name>".
Result<std::shared_ptr<const log::Formatter>> GetFormatter(std::string_view name);

// The text forms of the seven levels, panic first.
std::vector<std::string> LogLevels();

// Writes every entry from panic up to LogLevelMin to Writer, each in one write call.
struct WriterHook : log::Hook {
  WriterHook(std::shared_ptr<log::Writer> writer, std::shared_ptr<const log::Formatter> formatter,
             log::Level min)
      : Writer(std::move(writer)), Formatter(std::move(formatter)), LogLevelMin(min) {}
  std::vector<log::Level> Levels() const override;
  Status Fire(const log::Record& record) override;

  std::shared_ptr<log::Writer> Writer;
  std::shared_ptr<const log::Formatter> Formatter;
  log::Level LogLevelMin;
};

}  // namespace trelvix::cli
