#pragma once

// A field logger: a logger plus fields that every entry made through it carries. Cheap to
// copy; the With* operations return a new entry and leave this one unchanged.

#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "platform/base/error.h"
#include "platform/log/logger.h"

namespace trelvix::log {

// A format string that also records where it was written, so formatted logging keeps
// caller reporting.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s, std::source_location where = std::source_location::current())
      : fmt(s), where(where) {}
  fmt::format_string<Args...> fmt;
  std::source_location where;
};

template <typename... Args>
using FormatAtT = FormatAt<std::type_identity_t<Args>...>;

class Entry {
 public:
  // Bound to the standard logger.
  Entry();
  explicit Entry(Logger* logger, Fields fields = {}) : logger_(logger), fields_(std::move(fields)) {}

  Entry WithField(std::string key, Value value) const;
  Entry WithFields(const Fields& fields) const;
  // The error's text as field "error".
  Entry WithError(const trelvix::Error& err) const;

  Logger& logger() const { return *logger_; }
  const Fields& fields() const { return fields_; }

  void Log(Level level, std::string message,
           std::source_location where = std::source_location::current()) const {
    logger_->Emit(level, std::move(message), fields_, where);
  }

#define TRELVIX_LOG_LEVEL_FUNCS(Name, Lvl)                                                   \
  void Name(std::string message, std::source_location where = std::source_location::current()) \
      const {                                                                                \
    logger_->Emit(Lvl, std::move(message), fields_, where);                                  \
  }                                                                                          \
  template <typename... Args>                                                                \
  void Name##f(FormatAtT<Args...> f, Args&&... args) const {                                 \
    if (!logger_->IsEnabled(Lvl)) return;                                                    \
    logger_->Emit(Lvl, fmt::format(f.fmt, std::forward<Args>(args)...), fields_, f.where);   \
  }

  TRELVIX_LOG_LEVEL_FUNCS(Panic, Level::kPanic)
  TRELVIX_LOG_LEVEL_FUNCS(Fatal, Level::kFatal)
  TRELVIX_LOG_LEVEL_FUNCS(Error, Level::kError)
  TRELVIX_LOG_LEVEL_FUNCS(Warning, Level::kWarning)
  TRELVIX_LOG_LEVEL_FUNCS(Info, Level::kInfo)
  TRELVIX_LOG_LEVEL_FUNCS(Debug, Level::kDebug)
  TRELVIX_LOG_LEVEL_FUNCS(Trace, Level::kTrace)
#undef TRELVIX_LOG_LEVEL_FUNCS

 private:
  Logger* logger_;
  Fields fields_;
};

// Entries on the standard logger.
inline Entry WithField(std::string key, Value value) { return Entry().WithField(std::move(key), std::move(value)); }
inline Entry WithFields(const Fields& fields) { return Entry().WithFields(fields); }
inline Entry WithError(const Error& err) { return Entry().WithError(err); }

}  // namespace trelvix::log
