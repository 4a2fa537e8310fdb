/*
 * Supplies the shared rule errors, the semantic version check and the duplicate-name check. Each
 * error is built on its first call and handed out by reference for the rest of the run. The
 * version check cuts the text into build, pre-release and core parts and tests the dotted pieces
 * of each with a predicate of its own. The duplicate check keeps its state in the caller's list,
 * so names must be passed in list order.
 */
#include "utils/validate/rules.h"

#include <cctype>

namespace trelvix::validate {

const Error& ErrRequired() {
  static const Error e = MakeRuleError("validation_required", "cannot be blank");
  return e;
}
const Error& ErrNilOrNotEmpty() {
  static const Error e = MakeRuleError("validation_nil_or_not_empty_required", "cannot be blank");
  return e;
}
const Error& ErrNotNil() {
  static const Error e = MakeRuleError("validation_not_nil_required", "is required");
  return e;
}
const Error& ErrEmpty() {
  static const Error e = MakeRuleError("validation_empty", "must be blank");
  return e;
}
const Error& ErrSemver() {
  static const Error e = MakeRuleError("validation_is_semver", "must be a valid semantic version");
  return e;
}
const Error& ErrInInvalid() {
  static const Error e = MakeRuleError("validation_in_invalid", "must be a valid value");
  return e;
}
const Error& ErrAlreadyDefined() {
  static const Error e = Error::Sentinel("already defined");
  return e;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsIdentChar(char c) { return IsDigit(c) || IsAlpha(c) || c == '-'; }

// "0" or a digit 1-9 followed by digits.
bool IsNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return s.size() == 1 || s[0] != '0';
}

// A pre-release identifier: a number without leading zero, or any identifier characters
// holding at least one non-digit.
bool IsPrerelease(std::string_view s) {
  if (s.empty()) return false;
  bool all_digits = true;
  for (char c : s) {
    if (!IsIdentChar(c)) return false;
    if (!IsDigit(c)) all_digits = false;
  }
  return !all_digits || IsNumber(s);
}

bool IsBuild(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsIdentChar(c)) return false;
  }
  return true;
}

// Tests each piece between dots, empty ones included, so "1..2" fails through the predicates' own
// empty check. A negative `want` accepts any number of pieces.
template <class Pred>
bool AllDotted(std::string_view s, Pred pred, int want = -1) {
  int n = 0;
  while (true) {
    auto dot = s.find('.');
    if (!pred(s.substr(0, dot))) return false;
    ++n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return want < 0 || n == want;
}

}  // namespace

bool IsSemver(std::string_view s) {
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  std::string_view build, pre;
  // The build part is cut off first because it may itself contain '-'. In "1.0.0+a-01", cutting at
  // the dash first would take "01" for a pre-release and refuse it for its leading zero.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    build = s.substr(plus + 1);
    s = s.substr(0, plus);
    if (!AllDotted(build, IsBuild)) return false;
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (!AllDotted(pre, IsPrerelease)) return false;
  }
  return AllDotted(s, IsNumber, 3);
}

Status Unique(const Path& path, std::vector<std::string>& seen, std::string_view name) {
  std::size_t k = 0;
  bool found = false;
  for (; k < seen.size(); ++k) {
    if (seen[k] == name) {
      found = true;
      break;
    }
  }
  // Duplicates are recorded too, so positions in `seen` stay equal to list indexes: for a, a, b, b
  // the fourth entry reports index 2.
  seen.emplace_back(name);
  if (!found) return {};
  return std::unexpected(MakeRuleError(
      "validation_is_unique",
      fmt::format("{} '{}' {} at index {}", Join(path), name, ErrAlreadyDefined().What(), k)));
}

}  // namespace trelvix::validate
