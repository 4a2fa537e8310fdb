#pragma once

// The levelled, structured logger. Safe for use from many threads: settings are guarded,
// and each entry is formatted into its own buffer and written with one call.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

#include "platform/log/formatter.h"
#include "platform/log/hook.h"
#include "platform/log/level.h"
#include "platform/log/record.h"
#include "platform/log/writer.h"

namespace trelvix::log {

class Entry;

class Logger {
 public:
  // Level warning, key=value text with ISO timestamps, standard error, no caller.
  Logger();

  void SetLevel(Level level) { level_.store(level); }
  Level GetLevel() const { return level_.load(); }
  bool IsEnabled(Level level) const { return level <= level_.load(); }

  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  void SetOutput(std::shared_ptr<Writer> out);
  void SetReportCaller(bool on) { report_caller_.store(on); }
  bool ReportCaller() const { return report_caller_.load(); }

  void AddHook(std::shared_ptr<Hook> hook);
  void ClearHooks();

  // What fatal and panic entries do after they are written. Defaults: exit status 1 and
  // abort. Tests replace them; a replacement that returns lets the caller continue.
  void SetExitFunc(std::function<void(int)> fn);
  void SetPanicFunc(std::function<void(const Record&)> fn);

  // Writes one entry (hooks, then the logger's own output) when `level` is enabled.
  void Emit(Level level, std::string message, const Fields& fields,
            const std::source_location& where);

  // An entry with no fields bound to this logger.
  Entry WithField(std::string key, Value value);
  Entry WithFields(Fields fields);

 private:
  std::atomic<Level> level_{Level::kWarning};
  std::atomic<bool> report_caller_{false};
  mutable std::mutex mu_;  // guards the members below
  std::shared_ptr<const Formatter> formatter_;
  std::shared_ptr<Writer> out_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::function<void(int)> exit_;
  std::function<void(const Record&)> panic_;
};

// The process's standard logger; lives until the process ends.
Logger& StandardLogger();

}  // namespace trelvix::log
