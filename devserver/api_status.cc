/*
 * Builds failure answers in the form of the Kubernetes API, as errors that carry a structured
 * status. The functions named after a failure fill in an ApiStatus, and MakeApiError attaches it
 * to an Error as a typed detail. StatusOf recovers it from the error, and StatusBody turns it into
 * the JSON of a Status object. An error without such a detail is reported as an internal error
 * with code 500.
 */
#include "devserver/api_status.h"

#include <fmt/format.h>

namespace trelvix::devserver {
namespace {

// Group "apps" and plural "deployments" give "deployments.apps"; the core group has an empty name
// and leaves the plural alone.
std::string ResourceText(std::string_view group, std::string_view plural) {
  if (group.empty()) return std::string(plural);
  return fmt::format("{}.{}", plural, group);
}

// The kind entry holds whatever the caller passes: the plural for not found and conflict errors,
// the real kind for invalid objects. Empty names and groups are left out.
nlohmann::json NameDetails(std::string_view group, std::string_view kind, std::string_view name) {
  nlohmann::json d = nlohmann::json::object();
  if (!name.empty()) d["name"] = name;
  if (!group.empty()) d["group"] = group;
  d["kind"] = kind;
  return d;
}

}  // namespace

Error MakeApiError(ApiStatus status) {
  // Copied before the status is moved into the detail, as both the error text and the detail need
  // the message.
  std::string text = status.message;
  return Error::WithDetail(std::move(text), std::make_shared<ApiStatusDetail>(std::move(status)));
}

ApiStatus StatusOf(const Error& error) {
  if (const auto* d = error.As<ApiStatusDetail>()) return d->status;
  ApiStatus s;
  s.code = 500;
  s.reason = "InternalError";
  s.message = error.What();
  return s;
}

nlohmann::json StatusBody(const ApiStatus& status) {
  nlohmann::json body = {
      {"kind", "Status"},    {"apiVersion", "v1"},        {"metadata", nlohmann::json::object()},
      {"status", "Failure"}, {"message", status.message}, {"code", status.code}};
  // Codes without a known reason leave the field out instead of sending an empty one.
  if (!status.reason.empty()) body["reason"] = status.reason;
  nlohmann::json details = status.details;
  if (status.retry_after_seconds > 0) {
    // The delay needs an object to live in, so details that are not one are replaced: a delay of 5
    // without details gives just retryAfterSeconds 5.
    if (!details.is_object()) details = nlohmann::json::object();
    details["retryAfterSeconds"] = status.retry_after_seconds;
  }
  // An empty object is still written while null is omitted, which is why some errors below set
  // empty details explicitly.
  if (details.is_object()) body["details"] = details;
  return body;
}

// Goes by the code alone, so 409 gives Conflict; AlreadyExists shares that code and sets its
// reason itself. The views point to string literals and stay valid.
std::string_view ReasonForCode(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 406:
      return "NotAcceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Expired";
    case 413:
      return "RequestEntityTooLarge";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      return "";
  }
}

Error NotFound(std::string_view group, std::string_view plural, std::string_view name) {
  return MakeApiError(
      {.code = 404,
       .reason = "NotFound",
       .message = fmt::format("{} \"{}\" not found", ResourceText(group, plural), name),
       .details = NameDetails(group, plural, name)});
}

// Has the same code as Conflict, so clients must tell the two apart by the reason.
Error AlreadyExists(std::string_view group, std::string_view plural, std::string_view name) {
  return MakeApiError(
      {.code = 409,
       .reason = "AlreadyExists",
       .message = fmt::format("{} \"{}\" already exists", ResourceText(group, plural), name),
       .details = NameDetails(group, plural, name)});
}

Error Conflict(std::string_view group, std::string_view plural, std::string_view name,
               std::string_view why) {
  return MakeApiError({.code = 409,
                       .reason = "Conflict",
                       .message = fmt::format("Operation cannot be fulfilled on {} \"{}\": {}",
                                              ResourceText(group, plural), name, why),
                       .details = NameDetails(group, plural, name)});
}

Error ModifiedConflict(std::string_view group, std::string_view plural, std::string_view name) {
  return Conflict(group, plural, name,
                  "the object has been modified; please apply your changes to the latest "
                  "version and try again");
}

// The case of a single cause; the message then has no brackets.
Error Invalid(std::string_view group, std::string_view kind, std::string_view name,
              std::string_view field, std::string_view cause_reason, std::string_view detail) {
  return InvalidCauses(group, kind, name,
                       {{.reason = std::string(cause_reason),
                         .field = std::string(field),
                         .message = std::string(detail)}});
}

// The message uses the kind, not the plural, as in: Deployment.apps "web" is invalid. Every error
// goes into the causes and into the text. With two errors the text ends like "[spec.a: Required
// value, spec.b: too long]".
Error InvalidCauses(std::string_view group, std::string_view kind, std::string_view name,
                    const std::vector<FieldError>& errors) {
  std::string kind_group = group.empty() ? std::string(kind) : fmt::format("{}.{}", kind, group);
  nlohmann::json details = NameDetails(group, kind, name);
  details["causes"] = nlohmann::json::array();
  std::string list;
  for (const auto& e : errors) {
    details["causes"].push_back({{"reason", e.reason}, {"message", e.message}, {"field", e.field}});
    // The separator depends on whether the list has text yet; each entry adds at least its colon,
    // so every entry after the first gets a comma.
    list += fmt::format("{}{}: {}", list.empty() ? "" : ", ", e.field, e.message);
  }
  // One error alone, several as a bracketed list, as the real server aggregates them.
  if (errors.size() > 1) list = "[" + list + "]";
  return MakeApiError({.code = 422,
                       .reason = "Invalid",
                       .message = fmt::format("{} \"{}\" is invalid: {}", kind_group, name, list),
                       .details = details});
}

Error BadRequest(std::string message) {
  return MakeApiError({.code = 400, .reason = "BadRequest", .message = std::move(message)});
}

Error MethodNotAllowed() {
  return MakeApiError({.code = 405,
                       .reason = "MethodNotAllowed",
                       .message = "the server does not allow this method on the requested resource",
                       .details = nlohmann::json::object()});
}

Error UnsupportedMediaType(std::string message) {
  return MakeApiError(
      {.code = 415, .reason = "UnsupportedMediaType", .message = std::move(message)});
}

Error Expired(std::string message) {
  return MakeApiError({.code = 410, .reason = "Expired", .message = std::move(message)});
}

// Asking for a version the server has not reached is a timeout and not a bad request. The delay of
// one second joins the causes in the details when StatusBody writes them.
Error TooLargeResourceVersion(uint64_t want, uint64_t current) {
  return MakeApiError(
      {.code = 504,
       .reason = "Timeout",
       .message =
           fmt::format("Timeout: Too large resource version: {}, current: {}", want, current),
       .details = {{"causes",
                    nlohmann::json::array({{{"reason", "ResourceVersionTooLarge"},
                                            {"message", "Too large resource version"}}})}},
       .retry_after_seconds = 1});
}

Error RequestEntityTooLarge(size_t limit) {
  return MakeApiError({.code = 413,
                       .reason = "RequestEntityTooLarge",
                       .message = fmt::format("Request entity too large: limit is {}", limit)});
}

Error Unauthorized() {
  return MakeApiError({.code = 401, .reason = "Unauthorized", .message = "Unauthorized"});
}

// For a path that matches no resource, so unlike NotFound it names no object and its details are
// empty.
Error PathNotFound() {
  return MakeApiError({.code = 404,
                       .reason = "NotFound",
                       .message = "the server could not find the requested resource",
                       .details = nlohmann::json::object()});
}

// Builds a failure for any code. A given message is kept; an empty one gets a default text, so
// code 418 yields "injected failure with code 418" and, having no known reason, a body without
// one. A delay of zero adds no retryAfterSeconds.
Error WithCode(int code, std::string message, int retry_after_seconds) {
  if (message.empty()) {
    switch (code) {
      case 429:
        message = "Too many requests, please try again later.";
        break;
      case 503:
        message = "The server is currently unable to handle the request";
        break;
      case 504:
        message = "The server was unable to return a response in the time allotted";
        break;
      default:
        message = fmt::format("injected failure with code {}", code);
    }
  }
  return MakeApiError({.code = code,
                       .reason = std::string(ReasonForCode(code)),
                       .message = std::move(message),
                       .retry_after_seconds = retry_after_seconds});
}

}  // namespace trelvix::devserver
