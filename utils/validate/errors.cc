/*
 * Combines failed outcomes into one error while keeping the collection flat. Gather unpacks an
 * outcome into a vector, and FromErrors packs a vector back into a success, the lone error or a
 * list; AppendError and Collector share this pair, so their results agree. A list is an ordinary
 * error with a detail attached.
 */
#include "utils/validate/errors.h"

#include <fmt/format.h>

namespace trelvix::validate {

Error MakeRuleError(std::string_view code, std::string message) {
  return Error::WithDetail(std::move(message), std::make_shared<RuleError>(std::string(code)));
}

std::string_view RuleCode(const Error& err) {
  const auto* d = err.As<RuleError>();
  // The view points into the error's detail and is valid only while that detail lives.
  return d ? std::string_view(d->code) : std::string_view();
}

Error MakeErrorList(std::vector<Error> errors) {
  std::string joined;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += errors[i].What();
  }
  auto detail = std::make_shared<ErrorListDetail>();
  detail->text = fmt::format("{} errors: {}", errors.size(), joined);
  detail->errors = std::move(errors);
  // Copied before detail is moved away below. The error's text and the detail's text must stay
  // equal, or AsErrorList won't recognise the list.
  std::string text = detail->text;
  return Error::WithDetail(std::move(text), std::move(detail));
}

const ErrorListDetail* AsErrorList(const Error& err) {
  const auto* d = err.As<ErrorListDetail>();
  // The lookup also finds a list beneath a wrapper; the wrapper's text differs from the list's, so
  // the comparison rejects it.
  return d && d->text == err.What() ? d : nullptr;
}

namespace {

void Gather(const Status& outcome, std::vector<Error>& out) {
  if (outcome) return;
  if (const auto* list = AsErrorList(outcome.error())) {
    out.insert(out.end(), list->errors.begin(), list->errors.end());
  } else {
    out.push_back(outcome.error());
  }
}

Status FromErrors(std::vector<Error> errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return std::unexpected(errors.front());
  return std::unexpected(MakeErrorList(std::move(errors)));
}

}  // namespace

std::vector<Error> Errors(const Status& outcome) {
  std::vector<Error> out;
  Gather(outcome, out);
  return out;
}

Status AppendError(const Status& collected, const Status& next) {
  if (next) return collected;
  if (collected) return next;
  std::vector<Error> all;
  Gather(collected, all);
  Gather(next, all);
  return FromErrors(std::move(all));
}

void Collector::Add(const Status& next) { Gather(next, errors_); }

Status Collector::Result() const { return FromErrors(errors_); }

}  // namespace trelvix::validate
