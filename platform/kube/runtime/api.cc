#include "platform/kube/runtime/api.h"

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
  return reason.empty() && StatusCodeOf(err) == 404;
}

Error ErrorFromStatusObject(const nlohmann::json& status) {
  kube::StatusBody body;
  if (status.is_object()) {
    auto text_of = [&](const char* key, std::string fallback) {
      auto it = status.find(key);
      return it != status.end() && it->is_string() ? it->get<std::string>() : fallback;
    };
    body.Message = text_of("message", "watch error event");
    body.Reason = text_of("reason", "");
    body.Status = text_of("status", std::string(kube::kStatusFailure));
    if (auto it = status.find("code"); it != status.end() && it->is_number_integer()) body.Code = it->get<int32_t>();
  } else {
    body.Message = "watch error event without a status";
  }
  std::string text = body.Message;
  return Error::WithDetail(std::move(text), std::make_shared<kube::APIStatus>(std::move(body)));
}

}  // namespace trelvix::kube::runtime
