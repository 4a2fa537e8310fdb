#pragma once

// The runtime's one seam to the API server: JSON bodies, as text, for a resource in all
// namespaces. The runtime reads them with platform/json straight into typed objects. The
// REST client sits behind it in production (rest_api.h); tests script it. Failures carry the
// API status of platform/kube/api_errors.h when the server sent one.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/kube/group_version.h"

namespace trelvix::kube::runtime {

struct ResourceInfo {
  kube::GroupVersionResource gvr;  // resource: the lower-case plural
  std::string kind;
  bool namespaced = true;
};

struct ListRequest {
  std::string resource_version;
  int64_t limit = 0;
  std::string continue_token;
};

struct WatchRequest {
  std::string resource_version;
  int64_t timeout_seconds = 0;
  bool allow_watch_bookmarks = true;
};

enum class EventType { kAdded, kModified, kDeleted, kBookmark, kError };

struct Event {
  EventType type = EventType::kAdded;
  std::string object;  // the object's JSON text; a Status for kError
};

class EventStream {
 public:
  virtual ~EventStream() = default;
  // The next event; nullopt when the server ended the watch cleanly; an error when the
  // transfer broke or stop was requested.
  virtual Result<std::optional<Event>> Next(std::stop_token stop) = 0;
};

class Api {
 public:
  virtual ~Api() = default;
  // One page of a list; an empty namespace lists all namespaces.
  virtual Result<std::string> List(const ResourceInfo& r, const ListRequest& req, std::stop_token stop) = 0;
  virtual Result<std::unique_ptr<EventStream>> Watch(const ResourceInfo& r, const WatchRequest& req,
                                                     std::stop_token stop) = 0;
  virtual Result<std::string> Get(const ResourceInfo& r, const std::string& ns, const std::string& name,
                                  std::stop_token stop) = 0;
  virtual Result<std::string> Create(const ResourceInfo& r, const std::string& ns, std::string_view object,
                                     std::stop_token stop) = 0;
  // PUT of the whole object, or of its status subresource.
  virtual Result<std::string> Update(const ResourceInfo& r, const std::string& ns, const std::string& name,
                                     std::string_view object, bool status, std::stop_token stop) = 0;
  // JSON merge patch.
  virtual Result<std::string> Patch(const ResourceInfo& r, const std::string& ns, const std::string& name,
                                    std::string_view patch, std::stop_token stop) = 0;
  virtual Result<std::string> Delete(const ResourceInfo& r, const std::string& ns, const std::string& name,
                                     std::stop_token stop) = 0;
};

// Reads of the API status an error carries (see platform/kube/api_errors.h).
int32_t StatusCodeOf(const Error& err);
std::string StatusReasonOf(const Error& err);
// Seconds from Retry-After or the status details, when the server asked.
std::optional<int32_t> RetryAfterOf(const Error& err);
// 410, or the reasons Gone and Expired: the resource version is too old.
bool IsGoneOrExpired(const Error& err);
// The server has not reached the resource version asked for (a restarted server, say):
// the cause ResourceVersionTooLarge, or a 504 that says so. Only a new list gets on.
bool IsTooLargeResourceVersion(const Error& err);
bool IsNotFoundError(const Error& err);
// An Error carrying the API status of a watch ERROR event's Status object.
Error ErrorFromStatusObject(std::string_view status);

}  // namespace trelvix::kube::runtime
