/*
 * Renders a log Record as JSON, as key=value text or as a coloured line, each ending in a newline.
 * The formatters share the helpers that rename clashing field keys and turn values into text, and
 * they add the caller only when the record has one.
 */
#include "platform/log/formatter.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/quote.h"

namespace trelvix::log {
namespace {

// These are the keys that the formatters write themselves; a new one must be added here too, or a
// field could clash with it.
constexpr std::array<std::string_view, 5> kReserved = {"time", "level", "msg", "func", "file"};

// Fields named like the entry's own keys are moved aside instead of overwriting them.
std::string FieldKey(const std::string& key) {
  // A field "level" becomes "fields.level". "func" and "file" move even without a caller, so a
  // field's name does not depend on caller reporting.
  if (std::ranges::find(kReserved, key) != kReserved.end()) return "fields." + key;
  return key;
}

std::string DumpJson(const Value& v) {
  // Invalid UTF-8 in a field must not lose the entry.
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string ValueText(const Value& v) {
  // A string is taken as it is, since dumping it would add JSON quotes that TextValue would then
  // quote again.
  if (v.is_string()) return v.get<std::string>();
  return DumpJson(v);
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is written in quotes, so it does not look like a missing one.
  if (s.empty()) return true;
  // std::isalnum is undefined for negative values, so the bytes are read as unsigned; in the
  // default locale, non-ASCII bytes lead to quoting.
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '/' || c == '@' ||
          c == '^' || c == '+')) {
      return true;
    }
  }
  return false;
}

std::string TextValue(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

void AppendPair(std::string& out, std::string_view key, std::string_view value) {
  // The first pair gets no leading space.
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  out += TextValue(value);
}

std::string CallerFile(const Caller& c) { return fmt::format("{}:{}", c.file, c.line); }

// ANSI foreground colours: 37 white, 36 cyan, 33 yellow and 31 red, the last for error, fatal and
// panic.
int LevelColor(Level level) {
  switch (level) {
    case Level::kTrace:
    case Level::kDebug: return 37;
    case Level::kInfo: return 36;
    case Level::kWarning: return 33;
    default: return 31;
  }
}

std::string UpperLevel(Level level) {
  std::string s(LevelName(level));
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

size_t LongestLevelName() {
  size_t n = 0;
  for (Level l : kAllLevels) n = std::max(n, LevelName(l).size());
  return n;
}

}  // namespace

Result<std::string> JsonFormatter::Format(const Record& r) const {
  Value obj = Value::object();
  for (const auto& [k, v] : r.fields) obj[FieldKey(k)] = v;
  obj["time"] = FormatTimestamp(r.time, options_.layout, options_.utc_offset);
  obj["level"] = std::string(LevelName(r.level));
  obj["msg"] = r.message;
  if (r.caller) {
    obj["func"] = r.caller->function;
    obj["file"] = CallerFile(*r.caller);
  }
  std::string out = DumpJson(obj);
  out += '\n';
  return out;
}

Result<std::string> TextFormatter::Format(const Record& r) const {
  std::string out;
  AppendPair(out, "time", FormatTimestamp(r.time, options_.layout, options_.utc_offset));
  AppendPair(out, "level", LevelName(r.level));
  AppendPair(out, "msg", r.message);
  if (r.caller) {
    AppendPair(out, "func", r.caller->function);
    AppendPair(out, "file", CallerFile(*r.caller));
  }
  // Fields follow the fixed pairs, so every line starts with time, level and msg.
  for (const auto& [k, v] : r.fields) AppendPair(out, FieldKey(k), ValueText(v));
  out += '\n';
  return out;
}

Result<std::string> PrettyFormatter::Format(const Record& r) const {
  // Computed once, on the first call, and reused to pad level names so that the timestamps line
  // up.
  static const size_t kWidth = LongestLevelName();
  int color = LevelColor(r.level);
  // The inner braces take the next argument as the width, so kWidth must come right after the
  // level name. The colour is reset before the timestamp.
  std::string out =
      fmt::format("\x1b[{}m{:<{}}\x1b[0m[{}] {}", color, UpperLevel(r.level), kWidth,
                  FormatTimestamp(r.time, options_.layout, options_.utc_offset), r.message);
  // Appends to out by reference; only the key is coloured, in the level's colour.
  auto field = [&](std::string_view k, std::string_view v) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m={}", color, k, TextValue(v));
  };
  if (r.caller) {
    field("func", r.caller->function);
    field("file", CallerFile(*r.caller));
  }
  for (const auto& [k, v] : r.fields) field(FieldKey(k), ValueText(v));
  out += '\n';
  return out;
}

}  // namespace trelvix::log
