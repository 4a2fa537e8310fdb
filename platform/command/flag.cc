/*
 * Implements typed flag values, the set that owns them and the usage block printed for them. Text
 * reaches a value through Flag::Set, which delegates to the Value subclass and records success in
 * the changed mark. Reads go the other way: the typed getters look a flag up by name and check its
 * concrete value class before copying the content out. FlagUsages works from the default text
 * captured at definition, so later assignments do not alter the defaults shown.
 */
#include "platform/command/flag.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace trelvix::command {

// Only the listed spellings match; there is no case folding, so "tRUE" is an error.
Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (t == text) return true;
  for (auto f : kFalse)
    if (f == text) return false;
  return Failf("strconv.ParseBool: parsing {}: invalid syntax", Quote(text));
}

Status StringValue::Set(std::string_view text) {
  v_ = std::string(text);
  return {};
}

Status BoolValue::Set(std::string_view text) {
  auto b = ParseBool(text);
  // Returning before the assignment keeps the previous value when the text is bad.
  if (!b) return std::unexpected(b.error());
  v_ = *b;
  return {};
}

Status IntValue::Set(std::string_view text) {
  // strtoll needs a terminated string, which a string_view does not promise.
  std::string s(text);
  if (s.empty()) return Failf("strconv.ParseInt: parsing {}: invalid syntax", Quote(text));
  // strtoll sets errno on a range error but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  char* end = nullptr;
  // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
  long long v = std::strtoll(s.c_str(), &end, 0);
  // The end check refuses trailing text such as "7x". strtoll skips leading blanks by itself, so a
  // leading space or tab is refused separately.
  if (end != s.c_str() + s.size() || s[0] == ' ' || s[0] == '\t') {
    return Failf("strconv.ParseInt: parsing {}: invalid syntax", Quote(text));
  }
  if (errno == ERANGE)
    return Failf("strconv.ParseInt: parsing {}: value out of range", Quote(text));
  v_ = v;
  return {};
}

Status DurationValue::Set(std::string_view text) {
  auto d = ParseDuration(text);
  if (!d) return std::unexpected(d.error());
  v_ = *d;
  return {};
}

// Splits at every comma, with no quoting or trimming. Empty pieces are kept: "a,,b" gives three
// entries and an empty text gives one empty entry.
Status StringSliceValue::Set(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.emplace_back(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The first call replaces the default list and later calls append, so a default of [x] followed
  // by "a,b" and "c" ends as [a,b,c].
  if (!set_) {
    v_ = std::move(parts);
    set_ = true;
  } else {
    v_.insert(v_.end(), parts.begin(), parts.end());
  }
  return {};
}

// Entries are joined without escaping. An empty list gives "[]", the text DefaultIsZero compares
// with.
std::string StringSliceValue::String() const {
  std::string out = "[";
  for (size_t i = 0; i < v_.size(); i++) {
    if (i > 0) out += ",";
    out += v_[i];
  }
  return out + "]";
}

Status Flag::Set(std::string_view text) {
  auto st = value->Set(text);
  if (!st) return st;
  // Reached only when the value accepted the text, so a rejected argument does not mark the flag
  // as given.
  changed = true;
  return {};
}

Flag& FlagSet::Add(std::string name, char shorthand, std::unique_ptr<Value> value,
                   std::string usage) {
  // Zero means no short form and may be shared by many flags, so it is left out of the duplicate
  // check.
  if (Lookup(name) != nullptr || (shorthand != 0 && LookupShort(shorthand) != nullptr)) {
    std::fprintf(stderr, "flag redefined: %s\n", name.c_str());
    std::abort();
  }
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  f->usage = std::move(usage);
  // Has to be read before value is moved into the flag on the next line.
  f->def_value = value->String();
  f->value = std::move(value);
  flags_.push_back(std::move(f));
  // The flag lives on the heap behind a unique_ptr, so this reference survives later growth of
  // flags_.
  return *flags_.back();
}

Flag& FlagSet::String(std::string name, char shorthand, std::string def, std::string usage) {
  return Add(std::move(name), shorthand, std::make_unique<StringValue>(std::move(def)),
             std::move(usage));
}
Flag& FlagSet::Bool(std::string name, char shorthand, bool def, std::string usage) {
  return Add(std::move(name), shorthand, std::make_unique<BoolValue>(def), std::move(usage));
}
Flag& FlagSet::Int(std::string name, char shorthand, int64_t def, std::string usage) {
  return Add(std::move(name), shorthand, std::make_unique<IntValue>(def), std::move(usage));
}
Flag& FlagSet::DurationFlag(std::string name, char shorthand, Duration def, std::string usage) {
  return Add(std::move(name), shorthand, std::make_unique<DurationValue>(def), std::move(usage));
}
Flag& FlagSet::StringSlice(std::string name, char shorthand, std::vector<std::string> def,
                           std::string usage) {
  return Add(std::move(name), shorthand, std::make_unique<StringSliceValue>(std::move(def)),
             std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

// Pass a non-zero letter: 0 would match the first flag that has no short form.
Flag* FlagSet::LookupShort(char shorthand) const {
  for (const auto& f : flags_)
    if (f->shorthand == shorthand) return f.get();
  return nullptr;
}

bool FlagSet::HasAvailable() const {
  return std::any_of(flags_.begin(), flags_.end(), [](const auto& f) { return !f->hidden; });
}

// Sorts a list of borrowed pointers; flags_ keeps definition order, so switching sorting off later
// still gives that order.
std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  if (sort_)
    std::stable_sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return out;
}

// The qualification is needed because the member of the same name hides the free function.
std::string FlagSet::FlagUsages() const { return command::FlagUsages(All()); }

namespace {

// The dynamic_cast decides whether the type matches; the type argument only words the error. The
// returned pointer is borrowed from the flag, and the getters copy from it.
template <typename V>
Result<const V*> Typed(const FlagSet& set, std::string_view name, std::string_view type) {
  Flag* f = set.Lookup(name);
  if (f == nullptr) return Failf("flag accessed but not defined: {}", name);
  auto* v = dynamic_cast<const V*>(f->value.get());
  if (v == nullptr) {
    return Failf("trying to get {} value of flag of type {}", type, f->value->Type());
  }
  return v;
}

// Default texts that equal the type's zero value are not shown in usage.
bool DefaultIsZero(const Flag& f) {
  // Compares default texts, so these literals must stay equal to what each String() prints for its
  // zero value, such as "0s" from FormatDuration.
  const std::string type = f.value->Type();
  if (type == "bool") return f.def_value == "false";
  if (type == "string") return f.def_value.empty();
  if (type == "int") return f.def_value == "0";
  if (type == "duration") return f.def_value == "0s";
  if (type == "stringSlice") return f.def_value == "[]";
  return f.def_value.empty();
}

std::string TypeLabel(const Flag& f) {
  const std::string type = f.value->Type();
  if (type == "bool") return "";
  if (type == "stringSlice") return "strings";
  return type;
}

}  // namespace

Result<std::string> FlagSet::GetString(std::string_view name) const {
  auto v = Typed<StringValue>(*this, name, "string");
  if (!v) return std::unexpected(v.error());
  return (*v)->Get();
}
Result<bool> FlagSet::GetBool(std::string_view name) const {
  auto v = Typed<BoolValue>(*this, name, "bool");
  if (!v) return std::unexpected(v.error());
  return (*v)->Get();
}
Result<int64_t> FlagSet::GetInt(std::string_view name) const {
  auto v = Typed<IntValue>(*this, name, "int");
  if (!v) return std::unexpected(v.error());
  return (*v)->Get();
}
Result<Duration> FlagSet::GetDuration(std::string_view name) const {
  auto v = Typed<DurationValue>(*this, name, "duration");
  if (!v) return std::unexpected(v.error());
  return (*v)->Get();
}
Result<std::vector<std::string>> FlagSet::GetStringSlice(std::string_view name) const {
  auto v = Typed<StringSliceValue>(*this, name, "stringSlice");
  if (!v) return std::unexpected(v.error());
  return (*v)->Get();
}

// Works in two passes: the first builds both columns and finds the widest left part, the second
// pads every line to that width.
std::string FlagUsages(const std::vector<Flag*>& flags) {
  struct Line {
    std::string left;
    std::string right;
  };
  std::vector<Line> lines;
  size_t width = 0;
  for (Flag* f : flags) {
    if (f->hidden) continue;
    Line l;
    // The six blanks take the place of "  -c, ", so long names line up with or without a short
    // form.
    l.left = f->shorthand != 0 ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                               : fmt::format("      --{}", f->name);
    std::string label = TypeLabel(*f);
    if (!label.empty()) l.left += " " + label;
    width = std::max(width, l.left.size());
    l.right = f->usage;
    if (!DefaultIsZero(*f)) {
      l.right += f->value->Type() == "string" ? fmt::format(" (default {})", Quote(f->def_value))
                                              : fmt::format(" (default {})", f->def_value);
    }
    lines.push_back(std::move(l));
  }
  std::string out;
  for (const Line& l : lines) {
    std::string right = l.right;
    // Continuation lines of a multi-line usage start under the first line's text.
    std::string indent(width + 3, ' ');
    // Resuming at pos + 1 steps past the line break just handled; the inserted blanks contain
    // none, so the loop ends.
    for (size_t pos = right.find('\n'); pos != std::string::npos; pos = right.find('\n', pos + 1)) {
      right.insert(pos + 1, indent);
    }
    // Three blanks follow the widest left part. With a width of 30, a left part of 21 characters
    // gets 12 blanks.
    out += l.left + std::string(width - l.left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

}  // namespace trelvix::command
