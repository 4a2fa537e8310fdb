#pragma once

// Kubernetes API status errors: the Status body the API server sends with a failure, carried
// as a typed detail (APIStatus) of a trelvix::Error whose text is the status message. All
// classification functions see through wrapping.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/kube/group_version.h"

namespace trelvix::kube {

// Published reason texts.
namespace reason {
inline constexpr std::string_view kUnknown = "";
inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kForbidden = "Forbidden";
inline constexpr std::string_view kNotFound = "NotFound";
inline constexpr std::string_view kAlreadyExists = "AlreadyExists";
inline constexpr std::string_view kConflict = "Conflict";
inline constexpr std::string_view kGone = "Gone";
inline constexpr std::string_view kInvalid = "Invalid";
inline constexpr std::string_view kServerTimeout = "ServerTimeout";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kTooManyRequests = "TooManyRequests";
inline constexpr std::string_view kBadRequest = "BadRequest";
inline constexpr std::string_view kMethodNotAllowed = "MethodNotAllowed";
inline constexpr std::string_view kNotAcceptable = "NotAcceptable";
inline constexpr std::string_view kRequestEntityTooLarge = "RequestEntityTooLarge";
inline constexpr std::string_view kUnsupportedMediaType = "UnsupportedMediaType";
inline constexpr std::string_view kInternalError = "InternalError";
inline constexpr std::string_view kExpired = "Expired";
inline constexpr std::string_view kServiceUnavailable = "ServiceUnavailable";
}  // namespace reason

inline constexpr std::string_view kStatusSuccess = "Success";
inline constexpr std::string_view kStatusFailure = "Failure";
// Cause type of a non-Status error body.
inline constexpr std::string_view kCauseUnexpectedServerResponse = "UnexpectedServerResponse";

struct StatusCause {
  std::string Type;  // JSON "reason"
  std::string Message;
  std::string Field;
  friend bool operator==(const StatusCause&, const StatusCause&) = default;
};

struct StatusDetails {
  std::string Name;
  std::string Group;
  std::string Kind;
  std::string UID;
  std::vector<StatusCause> Causes;
  std::int32_t RetryAfterSeconds = 0;
  friend bool operator==(const StatusDetails&, const StatusDetails&) = default;
};

// The meta/v1 Status body of an API response (kind "Status", apiVersion "v1").
struct StatusBody {
  std::string Kind = "Status";
  std::string APIVersion = "v1";
  std::string ResourceVersion;  // metadata.resourceVersion
  std::string Status;           // "Success" or "Failure"
  std::string Message;
  std::string Reason;
  std::optional<StatusDetails> Details;
  std::int32_t Code = 0;

  nlohmann::json ToJSON() const;
  // Reads any JSON object; fields of the wrong type are an error.
  static Result<StatusBody> FromJSON(const nlohmann::json& j);
  friend bool operator==(const StatusBody&, const StatusBody&) = default;
};

// Typed detail of an API status error.
class APIStatus : public ErrorDetail {
 public:
  explicit APIStatus(StatusBody status) : status_(std::move(status)) {}
  const StatusBody& Status() const { return status_; }

 private:
  StatusBody status_;
};

// An Error whose text is the body's message and which carries the body as APIStatus.
Error NewStatusError(StatusBody status);

// What the caller knew about the request; used for the fallback of non-Status bodies.
struct ResponseContext {
  std::string Verb;                    // "GET", "POST", ...
  GroupResource Resource;              // may be empty
  std::string Name;                    // may be empty
  std::int32_t RetryAfterSeconds = 0;  // from a Retry-After header
  bool TextBody = false;               // content type text/plain: keep the body as the message
};

// The error for a failed API response (code outside 200..206): the decoded Status body when
// the body is one (a code of 0 in it is filled from the HTTP code), else a status built from
// the HTTP code with the reason the code implies.
Error ErrorFromResponse(int http_code, std::string_view body, const ResponseContext& ctx = {});
// As above for a body that was already parsed (null or discarded for a non-JSON body).
Error ErrorFromResponse(int http_code, const nlohmann::json& body, std::string_view raw_body,
                        const ResponseContext& ctx);

// The status built from an HTTP code alone (client-side fallback).
Error NewGenericServerResponse(int http_code, std::string_view verb, const GroupResource& resource,
                               std::string_view name, std::string_view server_message,
                               std::int32_t retry_after_seconds, bool unexpected_response);

// Constructors with the published message texts.
Error NewNotFound(const GroupResource& resource, std::string_view name);
Error NewAlreadyExists(const GroupResource& resource, std::string_view name);
Error NewConflict(const GroupResource& resource, std::string_view name, const Error& cause);
Error NewInvalid(const GroupKind& kind, std::string_view name, std::vector<StatusCause> causes);
Error NewGone(std::string_view message);
Error NewResourceExpired(std::string_view message);
Error NewTooManyRequests(std::string_view message, std::int32_t retry_after_seconds);
Error NewInternalError(const Error& cause);
Error NewBadRequest(std::string_view message);
Error NewUnauthorized(std::string_view message);
Error NewForbidden(const GroupResource& resource, std::string_view name, const Error& cause);
Error NewServiceUnavailable(std::string_view message);
Error NewTimeoutError(std::string_view message, std::int32_t retry_after_seconds);
Error NewServerTimeout(const GroupResource& resource, std::string_view operation,
                       std::int32_t retry_after_seconds);

// The APIStatus along the error's cause chain, or nullptr.
const APIStatus* APIStatusOf(const Error& err);

// Classification. Where the published clients do, a status whose reason is not a known one
// is classified by its code (404 NotFound, 409 Conflict, ...).
bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsConflict(const Error& err);
bool IsInvalid(const Error& err);
bool IsGone(const Error& err);
bool IsResourceExpired(const Error& err);
bool IsTooManyRequests(const Error& err);
bool IsServerTimeout(const Error& err);
bool IsTimeout(const Error& err);
bool IsInternalError(const Error& err);
bool IsServiceUnavailable(const Error& err);
bool IsUnauthorized(const Error& err);
bool IsForbidden(const Error& err);
bool IsBadRequest(const Error& err);
bool IsMethodNotAllowed(const Error& err);
bool IsNotAcceptable(const Error& err);
bool IsRequestEntityTooLarge(const Error& err);
bool IsUnsupportedMediaType(const Error& err);

// The status reason, or "" when the error carries no API status.
std::string ReasonForError(const Error& err);
// The status code, or 0 when the error carries no API status.
std::int32_t CodeForError(const Error& err);
// Seconds the server asked the client to wait, when it asked.
std::optional<std::int32_t> SuggestsClientDelay(const Error& err);

}  // namespace trelvix::kube
