/*
 * Sets up the process-wide standard logger in three steps that share the framework state and its
 * settings store. InitLog registers the options and puts the logger in a plain start-up form,
 * SetLoggingBasic applies the level, and SetLoggingHook moves all output into a WriterHook built
 * from format and target. SetLoggingBasic has to run before SetLoggingHook, which reads the level
 * and the format key that it may have changed.
 */
#include "cli/log.h"

#include <fmt/format.h>

#include "cli/cli.h"
#include "platform/log/logger.h"

namespace trelvix::cli {

// One object for the whole process, built on first use, so that callers can test a returned error
// against it with Is.
const Error& ErrUnknownLogFormat() {
  static const Error e = Error::Sentinel("unknown log format");
  return e;
}
const Error& ErrUnknownLogTarget() {
  static const Error e = Error::Sentinel("unknown log target defined");
  return e;
}
const Error& ErrLogFilePathRequired() {
  static const Error e = Error::Sentinel("log file path required");
  return e;
}

Result<std::shared_ptr<const log::Formatter>> GetFormatter(std::string_view name) {
  if (name == "json") return std::make_shared<log::JsonFormatter>();
  if (name == "keyvalue" || name == "text") return std::make_shared<log::TextFormatter>();
  if (name == "pretty") return std::make_shared<log::PrettyFormatter>();
  return std::unexpected(Error::Wrap(fmt::format("{}: {}", ErrUnknownLogFormat().What(), name),
                                     ErrUnknownLogFormat()));
}

std::vector<std::string> LogLevels() {
  std::vector<std::string> out;
  for (log::Level l : log::kAllLevels) out.emplace_back(log::LevelName(l));
  return out;
}

std::vector<log::Level> WriterHook::Levels() const {
  std::vector<log::Level> out;
  for (log::Level l : log::kAllLevels) {
    // Levels grow from panic to trace, so a minimum of warning selects panic, fatal, error and
    // warning.
    if (l <= LogLevelMin) out.push_back(l);
  }
  return out;
}

Status WriterHook::Fire(const log::Record& record) {
  auto bytes = Formatter->Format(record);
  if (!bytes) return std::unexpected(bytes.error());
  return Writer->Write(*bytes);
}

void InitLog() {
  Framework& fw = State();
  auto& flags = fw.root->PersistentFlags();
  std::string levels;
  for (const auto& l : LogLevels()) levels += (levels.empty() ? "" : ", ") + l;
  flags.String(Key({"log", "level"}), 0, std::string(log::LevelName(log::Level::kWarning)),
               "Define minimum log level, one of: " + levels + ".");
  flags.String(Key({"log", "target"}), 0, "stderr", "Define log output target, one of: stdout, stderr, file.");
  flags.String(Key({"log", "format"}), 0, "pretty", "Define log format, one of: json, keyvalue, pretty.");
  flags.String(Key({"log", "file", "path"}), 0, "",
               fmt::format("Path to log file. Only required if --log{}target is set to file.", fw.key_delimiter));

  log::Logger& std_logger = log::StandardLogger();
  // The logger outlives a framework, so hooks left by an earlier set-up are dropped; otherwise
  // each entry would also go to the old target.
  std_logger.ClearHooks();
  std_logger.SetLevel(log::Level::kWarning);
  std_logger.SetFormatter(std::make_shared<log::TextFormatter>());
  std_logger.SetOutput(log::Stderr());
  std_logger.SetReportCaller(true);
}

Status SetLoggingBasic() {
  Framework& fw = State();
  auto level = log::ParseLevel(fw.store->GetString(Key({"log", "level"})));
  if (!level) return std::unexpected(level.error());
  log::Logger& std_logger = log::StandardLogger();
  std_logger.SetLevel(*level);
  std_logger.SetReportCaller(false);
  std::string legacy = fw.store->GetString(Key({"log", "formatter"}));
  // A non-empty value of the older key replaces the format, even one given by flag: formatter
  // "json" with --log-format pretty logs JSON.
  if (!legacy.empty()) fw.store->Set(Key({"log", "format"}), legacy);
  return {};
}

Status SetLoggingHook() {
  Framework& fw = State();
  // The format is checked before the target, so a bad name is reported first and no log file is
  // opened for it.
  auto formatter = GetFormatter(fw.store->GetString(Key({"log", "format"})));
  if (!formatter) return std::unexpected(formatter.error());
  std::string target = fw.store->GetString(Key({"log", "target"}));
  std::shared_ptr<log::Writer> writer;
  if (target == "file") {
    std::string path = fw.store->GetString(Key({"log", "file", "path"}));
    if (path.empty()) {
      return std::unexpected(Error::Wrap(
          fmt::format("{}, but was: {}", ErrLogFilePathRequired().What(), path), ErrLogFilePathRequired()));
    }
    auto file = log::OpenFile(path);
    if (!file) return std::unexpected(file.error());
    writer = *file;
  } else if (target == "stderr") {
    writer = log::Stderr();
  } else if (target == "stdout") {
    writer = log::Stdout();
  } else {
    return std::unexpected(Error::Derived(ErrUnknownLogTarget().What(), ErrUnknownLogTarget()));
  }
  log::Logger& std_logger = log::StandardLogger();
  // The hook keeps the level as it is now; raising the logger's verbosity later does not widen
  // what the hook accepts.
  std_logger.AddHook(std::make_shared<WriterHook>(writer, *formatter, std_logger.GetLevel()));
  // The hook does the writing from here on, and the logger's own output is discarded so that no
  // entry appears twice.
  std_logger.SetOutput(log::Discard());
  return {};
}

}  // namespace trelvix::cli
