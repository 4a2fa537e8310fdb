/*
 * Carries an entry from call to output: copy the settings under the mutex, build the record, run
 * the hooks, format and write, then take the fatal or panic action. Setters replace settings under
 * the same mutex, so an entry already under way finishes with the ones it copied. Hook, format and
 * write errors go to standard error and are not returned to the caller.
 */
#include "platform/log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/log/entry.h"

namespace trelvix::log {
namespace {

// Ends the process without running static destructors: other threads may still be
// logging or serving, and tearing globals down under them can crash the exit itself.
void ExitProcess(int code) {
  // std::_Exit does not promise to flush stdio buffers, so pending output is pushed out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

// Writes straight to standard error instead of logging, so a failing hook or output cannot trigger
// itself again. A failure here is dropped.
void ReportInternal(std::string_view what, const Error& err) {
  (void)Stderr()->Write(fmt::format("{}: {}\n", what, err.What()));
}

}  // namespace

Logger::Logger()
    : formatter_(std::make_shared<TextFormatter>()),
      out_(Stderr()),
      exit_(ExitProcess),
      panic_([](const Record&) { std::abort(); }) {}

void Logger::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::ClearHooks() {
  std::lock_guard lock(mu_);
  hooks_.clear();
}

void Logger::SetExitFunc(std::function<void(int)> fn) {
  std::lock_guard lock(mu_);
  exit_ = std::move(fn);
}

void Logger::SetPanicFunc(std::function<void(const Record&)> fn) {
  std::lock_guard lock(mu_);
  panic_ = std::move(fn);
}

void Logger::Emit(Level level, std::string message, const Fields& fields,
                  const std::source_location& where) {
  // The copies keep the formatter, output and hooks alive if another thread replaces them
  // meanwhile. They are used after the lock is released, so a hook may call this logger's setters
  // without deadlocking.
  std::shared_ptr<const Formatter> formatter;
  std::shared_ptr<Writer> out;
  std::vector<std::shared_ptr<Hook>> hooks;
  std::function<void(int)> exit_fn;
  std::function<void(const Record&)> panic_fn;
  {
    std::lock_guard lock(mu_);
    formatter = formatter_;
    out = out_;
    hooks = hooks_;
    exit_fn = exit_;
    panic_fn = panic_;
  }
  // Built even for a disabled level, because the panic function receives the record.
  Record record{.level = level,
                .message = std::move(message),
                .time = std::chrono::system_clock::now(),
                .fields = fields,
                .caller = std::nullopt};
  if (IsEnabled(level)) {
    if (ReportCaller()) {
      record.caller = Caller{where.function_name(), where.file_name(), where.line()};
    }
    for (const auto& hook : hooks) {
      auto levels = hook->Levels();
      if (std::ranges::find(levels, level) == levels.end()) continue;
      if (auto st = hook->Fire(record); !st) ReportInternal("failed to fire hook", st.error());
    }
    // Hooks have already fired by now, so discarding the output does not silence them.
    if (!out->Discards()) {
      auto bytes = formatter->Format(record);
      if (!bytes) {
        ReportInternal("failed to format log entry", bytes.error());
      } else if (auto st = out->Write(*bytes); !st) {
        ReportInternal("failed to write log entry", st.error());
      }
    }
  }
  // Fatal ends the process whatever the level; panic is always enabled.
  if (level == Level::kFatal && exit_fn) exit_fn(1);
  // An empty function is skipped, and one that returns hands control back to the caller.
  if (level == Level::kPanic && panic_fn) panic_fn(record);
}

Entry Logger::WithField(std::string key, Value value) {
  return Entry(this).WithField(std::move(key), std::move(value));
}

Entry Logger::WithFields(Fields fields) { return Entry(this, std::move(fields)); }

Logger& StandardLogger() {
  // Never deleted, so code running during static destruction can still log.
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace trelvix::log
