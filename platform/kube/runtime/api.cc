/*
 * Turns API failures into answers the runtime can act on. The query functions look for an
 * APIStatus detail in the error and fall back to a neutral value when there is none, so a plain
 * transport error matches none of the predicates. In the other direction, ErrorFromStatusObject
 * builds an error with that same detail from JSON text, so the same queries can classify watch
 * errors.
 */
#include "platform/kube/runtime/api.h"

#include <charconv>

#include "platform/json/reader.h"
#include "platform/kube/api_errors.h"

namespace trelvix::kube::runtime {

// The detail type is header-defined, so this reads it without the status helpers' library.
int32_t StatusCodeOf(const Error& err) {
  const auto* s = err.As<kube::APIStatus>();
  return s == nullptr ? 0 : s->Status().Code;
}

std::string StatusReasonOf(const Error& err) {
  const auto* s = err.As<kube::APIStatus>();
  return s == nullptr ? "" : s->Status().Reason;
}

std::optional<int32_t> RetryAfterOf(const Error& err) {
  const auto* s = err.As<kube::APIStatus>();
  // Zero or negative seconds count as no request to wait.
  if (s == nullptr || !s->Status().Details || s->Status().Details->RetryAfterSeconds <= 0) return std::nullopt;
  return s->Status().Details->RetryAfterSeconds;
}

bool IsGoneOrExpired(const Error& err) {
  std::string reason = StatusReasonOf(err);
  return StatusCodeOf(err) == 410 || reason == kube::reason::kGone || reason == kube::reason::kExpired;
}

bool IsTooLargeResourceVersion(const Error& err) {
  const auto* s = err.As<kube::APIStatus>();
  if (s == nullptr) return false;
  if (s->Status().Details) {
    for (const auto& c : s->Status().Details->Causes) {
      if (c.Type == "ResourceVersionTooLarge") return true;
    }
  }
  return s->Status().Code == 504 && s->Status().Message.find("Too large resource version") != std::string::npos;
}

bool IsNotFoundError(const Error& err) {
  std::string reason = StatusReasonOf(err);
  if (reason == kube::reason::kNotFound) return true;
  // A 404 that carries some other reason is not treated as a missing object.
  return reason.empty() && StatusCodeOf(err) == 404;
}

Error ErrorFromStatusObject(std::string_view status) {
  kube::StatusBody body;
  body.Message = "watch error event";
  body.Status = std::string(kube::kStatusFailure);
  json::Reader r(status);
  bool object = r.Peek() == '{' && r.BeginObject().has_value();
  if (!object) body.Message = "watch error event without a status";
  std::string key;
  while (object) {
    auto more = r.NextMember(key);
    // Malformed text ends the loop, but the fields read so far stay in the error.
    if (!more || !*more) break;
    std::string* text = key == "message" ? &body.Message
                        : key == "reason" ? &body.Reason
                        : key == "status" ? &body.Status
                                          : nullptr;
    // A text field whose value is not a string is skipped below and keeps its default.
    if (text != nullptr && r.Peek() == '"') {
      if (!r.ReadString(*text)) break;
    } else if (key == "code" && r.Peek() != '"' && r.Peek() != '{' && r.Peek() != '[') {
      auto n = r.ReadNumber();
      if (!n) break;
      int32_t code = 0;
      auto [end, ec] = std::from_chars(n->data(), n->data() + n->size(), code);
      // The whole number must parse and fit: 410 is taken, while 4.1e2 or 99999999999 leaves Code
      // as it was.
      if (ec == std::errc() && end == n->data() + n->size()) body.Code = code;
    } else if (!r.SpanValue()) {
      break;
    }
  }
  // Copied first, since body is moved into the detail.
  std::string text = body.Message;
  return Error::WithDetail(std::move(text), std::make_shared<kube::APIStatus>(std::move(body)));
}

}  // namespace trelvix::kube::runtime
