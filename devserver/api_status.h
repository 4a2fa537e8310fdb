#pragma once

// API failures as the Kubernetes Status body describes them. An ApiStatus rides on a
// trelvix::Error as its typed detail, so store operations return plain Results and the
// HTTP layer turns any failure into a Status document.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "devserver/schema.h"
#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

struct ApiStatus {
  int code = 500;
  std::string reason;  // "NotFound", "Conflict", ...; empty for none
  std::string message;
  nlohmann::json details;       // null when the body carries none
  int retry_after_seconds = 0;  // sets Retry-After and details.retryAfterSeconds when > 0
};

// The typed detail of an Error that the server answers with a Status body.
struct ApiStatusDetail : public ErrorDetail {
  explicit ApiStatusDetail(ApiStatus s) : status(std::move(s)) {}
  ApiStatus status;
};

// The error carrying `status` as its detail; its text is the status message.
Error MakeApiError(ApiStatus status);

// The status of an error: its ApiStatus detail, or a 500 InternalError with its text.
ApiStatus StatusOf(const Error& error);

// The Status document: kind Status, apiVersion v1, status Failure, message, reason,
// details, code.
nlohmann::json StatusBody(const ApiStatus& status);

// The published reason for an HTTP code ("InternalError" for 500, ...); "" when none.
std::string_view ReasonForCode(int code);

// Constructors for the failures the server answers with. `resource` is "<plural>.<group>"
// (or the plural alone for the core group), `kind_group` is "<Kind>.<group>".
Error NotFound(std::string_view group, std::string_view plural, std::string_view name);
Error AlreadyExists(std::string_view group, std::string_view plural, std::string_view name);
Error Conflict(std::string_view group, std::string_view plural, std::string_view name,
               std::string_view why);
Error ModifiedConflict(std::string_view group, std::string_view plural, std::string_view name);
Error Invalid(std::string_view group, std::string_view kind, std::string_view name,
              std::string_view field, std::string_view cause_reason, std::string_view detail);
// 422 Invalid with one cause per field error, as a rejected write of a schema's object.
Error InvalidCauses(std::string_view group, std::string_view kind, std::string_view name,
                    const std::vector<FieldError>& errors);
Error BadRequest(std::string message);
Error MethodNotAllowed();
Error UnsupportedMediaType(std::string message);
Error Expired(std::string message);
// 504 Timeout for a resourceVersion the server has not reached; its cause
// ResourceVersionTooLarge tells a client to list again.
Error TooLargeResourceVersion(uint64_t want, uint64_t current);
// 413 for a request body over `limit` bytes.
Error RequestEntityTooLarge(size_t limit);
Error Unauthorized();
Error PathNotFound();
// A failure with the given code and the published reason for it (fault injection).
Error WithCode(int code, std::string message, int retry_after_seconds = 0);

}  // namespace trelvix::devserver
