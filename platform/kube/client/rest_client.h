#pragma once

// Typed-agnostic REST access to one resource (group, version, resource): bodies are JSON; the
// caller decodes them into its types. API errors come back as the status errors of
// platform/kube/api_errors.h.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"
#include "platform/kube/client/connection.h"
#include "platform/kube/client/options.h"
#include "platform/kube/client/watch.h"
#include "platform/kube/group_version.h"

namespace trelvix::kube::client {

class RESTClient {
 public:
  // Group "" is the core group (/api/v1); the resource is the lower-case plural.
  RESTClient(std::shared_ptr<Connection> connection, kube::GroupVersionResource resource);

  // A client for a subresource of the same resource ("status", "scale").
  RESTClient Subresource(std::string name) const;

  // The request path. An empty namespace addresses all namespaces (or a cluster-scoped
  // resource). Fails for names that are not a single path segment.
  Result<std::string> Path(std::string_view ns, std::string_view name = {}) const;

  Result<nlohmann::json> Get(std::string_view ns, std::string_view name,
                             const GetOptions& options = {}, std::stop_token stop = {}) const;
  // One page; its metadata.continue names the next.
  Result<nlohmann::json> List(std::string_view ns, const ListOptions& options = {},
                              std::stop_token stop = {}) const;
  // Follows continue tokens and returns one list holding every page's items.
  Result<nlohmann::json> ListAll(std::string_view ns, ListOptions options = {},
                                 std::stop_token stop = {}) const;
  Result<nlohmann::json> Create(std::string_view ns, const nlohmann::json& object,
                                const WriteOptions& options = {}, std::stop_token stop = {}) const;
  // PUT of the whole object, named by its metadata.name.
  Result<nlohmann::json> Update(std::string_view ns, const nlohmann::json& object,
                                const WriteOptions& options = {}, std::stop_token stop = {}) const;
  // JSON merge patch.
  Result<nlohmann::json> Patch(std::string_view ns, std::string_view name,
                               const nlohmann::json& patch, const WriteOptions& options = {},
                               std::stop_token stop = {}) const;
  // With a DeleteOptions body or none. Returns the server's answer (the object or a Status).
  Result<nlohmann::json> Delete(std::string_view ns, std::string_view name,
                                const std::optional<nlohmann::json>& delete_options = {},
                                std::stop_token stop = {}) const;

  // The same requests with bodies as JSON text, for callers that read them straight into
  // their own types. The answer's body is returned as sent (empty for an empty body).
  Result<std::string> GetText(std::string_view ns, std::string_view name, const GetOptions& options = {},
                              std::stop_token stop = {}) const;
  Result<std::string> ListText(std::string_view ns, const ListOptions& options = {},
                               std::stop_token stop = {}) const;
  Result<std::string> CreateText(std::string_view ns, std::string body, const WriteOptions& options = {},
                                 std::stop_token stop = {}) const;
  Result<std::string> UpdateText(std::string_view ns, std::string_view name, std::string body,
                                 const WriteOptions& options = {}, std::stop_token stop = {}) const;
  Result<std::string> PatchText(std::string_view ns, std::string_view name, std::string patch,
                                const WriteOptions& options = {}, std::stop_token stop = {}) const;
  Result<std::string> DeleteText(std::string_view ns, std::string_view name, std::string body = {},
                                 std::stop_token stop = {}) const;

  // Opens a watch (timeoutSeconds, allowWatchBookmarks and resourceVersion from `options`).
  Result<WatchStream> Watch(std::string_view ns, const ListOptions& options = {},
                            std::stop_token stop = {}) const;
  // Delivers events until the stream ends, `on_event` returns false, or `stop` is requested
  // (then ErrCancelled). A clean end by the server is success.
  Status Watch(std::string_view ns, const ListOptions& options, std::stop_token stop,
               const std::function<bool(const WatchEvent&)>& on_event) const;

  const kube::GroupVersionResource& resource() const { return resource_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  Result<nlohmann::json> Send(std::string method, std::string path, std::string body,
                              std::string content_type, std::string_view name,
                              std::stop_token stop) const;
  Result<std::string> SendText(std::string method, std::string path, std::string body,
                               std::string content_type, std::string_view name,
                               std::stop_token stop) const;

  std::shared_ptr<Connection> connection_;
  kube::GroupVersionResource resource_;
  std::string subresource_;
};

// The error for a non-2xx answer: the API status error of platform/kube.
Error ErrorFromResponse(const HttpResponse& response, std::string_view verb,
                        const kube::GroupResource& resource = {}, std::string_view name = {});

}  // namespace trelvix::kube::client
