#pragma once

// The errors of a validation: rule errors (a code and a message), and ErrorList, the flat
// list that combines two or more failures into one error.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::validate {

// Detail of a rule error: the rule's code ("validation_required", ...).
struct RuleError : ErrorDetail {
  explicit RuleError(std::string c) : code(std::move(c)) {}
  std::string code;
};

// An error whose text is `message` and which carries `code`.
Error MakeRuleError(std::string_view code, std::string message);

// The code of the rule error that `err` is or wraps; "" when there is none.
std::string_view RuleCode(const Error& err);

// Detail of an ErrorList: its errors in order (two or more, none of them a list).
struct ErrorListDetail : ErrorDetail {
  std::vector<Error> errors;
  std::string text;  // the list's own text, telling the list from an error wrapping it
};

// An error made of `errors` (two or more): "%d errors: " and their texts joined by ", ".
Error MakeErrorList(std::vector<Error> errors);

// The list that `err` itself is, or nullptr (also for an error that merely wraps a list).
const ErrorListDetail* AsErrorList(const Error& err);

// The errors an outcome stands for: none, the error itself, or a list's errors in order.
std::vector<Error> Errors(const Status& outcome);

// The outcome of `collected` followed by `next`: nothing, the single error unchanged, or
// one flat ErrorList of all errors in order.
Status AppendError(const Status& collected, const Status& next);

// Collects outcomes the way repeated AppendError does, building the list once at the end.
class Collector {
 public:
  void Add(const Status& next);
  std::size_t size() const { return errors_.size(); }
  Status Result() const;

 private:
  std::vector<Error> errors_;
};

}  // namespace trelvix::validate
