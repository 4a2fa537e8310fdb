/*
 * Carries out API calls on one resource type over a shared connection. A call checks its inputs,
 * builds a path, appends the query from its options and sends the request; the text variants stop
 * at the raw body, while the JSON ones go on to parse it. Replies outside 200 to 299 and refused
 * watches become errors through one conversion function. Listing can follow continue tokens across
 * pages, and a watch hands back a stream or feeds its events to a callback. Calls are const, so
 * the client's own members do not change between requests.
 */
#include "platform/kube/client/rest_client.h"

#include <fmt/format.h>

#include "platform/kube/api_errors.h"

namespace trelvix::kube::client {
namespace {

// A name or namespace must stay one path segment.
Status CheckSegment(std::string_view what, std::string_view value) {
  // Empty values pass, since the path builder uses them for absent parts. A dot segment could be
  // resolved away and make the path point elsewhere.
  if (value == "." || value == "..") return Failf("{} may not be \"{}\"", what, value);
  if (value.find_first_of("/%") != std::string_view::npos) {
    return Failf("{} \"{}\" may not contain '/' or '%'", what, value);
  }
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return Failf("{} contains a control character", what);
  }
  return {};
}

std::string Verb(std::string_view method) {
  if (method == "POST") return "POST";
  return std::string(method);
}

}  // namespace

// Bundles the reply with what was being attempted so that the shared decoder can build the error.
// ListAll relies on the result when it tests for IsResourceExpired and IsGone.
Error ErrorFromResponse(const HttpResponse& response, std::string_view verb,
                        const kube::GroupResource& resource, std::string_view name) {
  kube::ResponseContext ctx;
  ctx.Verb = std::string(verb);
  ctx.Resource = resource;
  ctx.Name = std::string(name);
  if (!response.retry_after.empty()) {
    char* end = nullptr;
    long v = std::strtol(response.retry_after.c_str(), &end, 10);
    // Only a whole positive number is taken: "120" gives 120, while "0", "5s" and an HTTP date
    // leave the field untouched. The upper bound makes the value fit int32_t and also rejects the
    // LONG_MAX that strtol returns on overflow.
    if (end != response.retry_after.c_str() && *end == '\0' && v > 0 && v < (1L << 30)) {
      ctx.RetryAfterSeconds = int32_t(v);
    }
  }
  ctx.TextBody = response.content_type.starts_with("text/plain");
  return kube::ErrorFromResponse(int(response.code), response.body, ctx);
}

RESTClient::RESTClient(std::shared_ptr<Connection> connection, kube::GroupVersionResource resource)
    : connection_(std::move(connection)), resource_(std::move(resource)) {}

// Works on a copy that shares the connection, so the original client keeps addressing the main
// resource. A second call replaces the earlier subresource rather than nesting under it.
RESTClient RESTClient::Subresource(std::string name) const {
  RESTClient out = *this;
  out.subresource_ = std::move(name);
  return out;
}

// For group apps, version v1, resource deployments, namespace prod, name web and subresource scale
// the result is /apis/apps/v1/namespaces/prod/deployments/web/scale. An empty group selects the
// /api root, an empty namespace drops that part, and the subresource appears only after a name.
Result<std::string> RESTClient::Path(std::string_view ns, std::string_view name) const {
  if (resource_.Version.empty() || resource_.Resource.empty()) {
    return Failf("resource {} has no version or resource name", resource_.String());
  }
  for (auto [what, v] :
       {std::pair{"group", std::string_view(resource_.Group)},
        std::pair{"version", std::string_view(resource_.Version)},
        std::pair{"resource", std::string_view(resource_.Resource)}, std::pair{"namespace", ns},
        std::pair{"name", name}, std::pair{"subresource", std::string_view(subresource_)}}) {
    // Runs before anything is joined because group, version, resource and subresource go into the
    // path unescaped.
    if (auto st = CheckSegment(what, v); !st) return std::unexpected(st.error());
  }
  std::string path = resource_.Group.empty()
                         ? fmt::format("/api/{}", resource_.Version)
                         : fmt::format("/apis/{}/{}", resource_.Group, resource_.Version);
  if (!ns.empty()) path += fmt::format("/namespaces/{}", QueryEscape(ns));
  path += "/" + resource_.Resource;
  if (!name.empty()) {
    path += "/" + QueryEscape(name);
    if (!subresource_.empty()) path += "/" + subresource_;
  }
  return path;
}

// Common route for all calls except watches. Connection failures pass through unchanged; a reply
// with a status outside 200 to 299 becomes an error carrying the verb and name, so a 304 counts as
// a failure too.
Result<std::string> RESTClient::SendText(std::string method, std::string path, std::string body,
                                         std::string content_type, std::string_view name,
                                         std::stop_token stop) const {
  HttpRequest req;
  req.method = method;
  req.path = std::move(path);
  req.body = std::move(body);
  req.content_type = std::move(content_type);
  auto resp = connection_->Do(req, stop);
  if (!resp) return std::unexpected(resp.error());
  if (resp->code < 200 || resp->code > 299) {
    return std::unexpected(
        ErrorFromResponse(*resp, Verb(method), resource_.GetGroupResource(), name));
  }
  return std::move(resp->body);
}

Result<nlohmann::json> RESTClient::Send(std::string method, std::string path, std::string body,
                                        std::string content_type, std::string_view name,
                                        std::stop_token stop) const {
  // Built first because both strings are moved from on the next line.
  std::string where = method + " " + path;
  auto text = SendText(std::move(method), std::move(path), std::move(body), std::move(content_type), name, stop);
  if (!text) return std::unexpected(text.error());
  // An empty body is success without a document and yields JSON null.
  if (text->empty()) return nlohmann::json();
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) {
    return Failf("{}: the answer is not JSON", where);
  }
  return doc;
}

// The text calls mirror the JSON ones below but return the body as received, with no check that it
// is JSON.
Result<std::string> RESTClient::GetText(std::string_view ns, std::string_view name, const GetOptions& options,
                                        std::stop_token stop) const {
  if (name.empty()) return Fail("get: name is empty");
  auto path = Path(ns, name);
  if (!path) return std::unexpected(path.error());
  return SendText("GET", *path + GetQuery(options), "", "", name, stop);
}

Result<std::string> RESTClient::ListText(std::string_view ns, const ListOptions& options,
                                         std::stop_token stop) const {
  auto path = Path(ns);
  if (!path) return std::unexpected(path.error());
  return SendText("GET", *path + ListQuery(options, false), "", "", "", stop);
}

Result<std::string> RESTClient::CreateText(std::string_view ns, std::string body, const WriteOptions& options,
                                           std::stop_token stop) const {
  auto path = Path(ns);
  if (!path) return std::unexpected(path.error());
  return SendText("POST", *path + WriteQuery(options), std::move(body), "", "", stop);
}

Result<std::string> RESTClient::UpdateText(std::string_view ns, std::string_view name, std::string body,
                                           const WriteOptions& options, std::stop_token stop) const {
  if (name.empty()) return Fail("update: the object has no metadata.name");
  auto path = Path(ns, name);
  if (!path) return std::unexpected(path.error());
  return SendText("PUT", *path + WriteQuery(options), std::move(body), "", name, stop);
}

Result<std::string> RESTClient::PatchText(std::string_view ns, std::string_view name, std::string patch,
                                          const WriteOptions& options, std::stop_token stop) const {
  if (name.empty()) return Fail("patch: name is empty");
  auto path = Path(ns, name);
  if (!path) return std::unexpected(path.error());
  return SendText("PATCH", *path + WriteQuery(options), std::move(patch), "application/merge-patch+json", name,
                  stop);
}

Result<std::string> RESTClient::DeleteText(std::string_view ns, std::string_view name, std::string body,
                                           std::stop_token stop) const {
  // An empty name would address the collection, and a DELETE there applies to its objects as a
  // group.
  if (name.empty()) return Fail("delete: name is empty");
  auto path = Path(ns, name);
  if (!path) return std::unexpected(path.error());
  return SendText("DELETE", *path, std::move(body), "", name, stop);
}

Result<nlohmann::json> RESTClient::Get(std::string_view ns, std::string_view name,
                                       const GetOptions& options, std::stop_token stop) const {
  if (name.empty()) return Fail("get: name is empty");
  auto path = Path(ns, name);
  if (!path) return std::unexpected(path.error());
  return Send("GET", *path + GetQuery(options), "", "", name, stop);
}

Result<nlohmann::json> RESTClient::List(std::string_view ns, const ListOptions& options,
                                        std::stop_token stop) const {
  auto path = Path(ns);
  if (!path) return std::unexpected(path.error());
  return Send("GET", *path + ListQuery(options, false), "", "", "", stop);
}

// Follows continue tokens until a page has none and returns one list: with limit 500 and 1200
// objects, three requests bring 500, 500 and 200 items. Metadata and other fields come from the
// last page. An error on any page discards what was gathered, apart from the one restart below.
Result<nlohmann::json> RESTClient::ListAll(std::string_view ns, ListOptions options,
                                           std::stop_token stop) const {
  nlohmann::json items = nlohmann::json::array();
  std::optional<nlohmann::json> last;
  bool restarted = false;
  for (;;) {
    auto page = List(ns, options, stop);
    if (!page) {
      // An expired continue token: the snapshot is gone, so list everything in one go.
      if (!options.continue_token.empty() && !restarted &&
          (kube::IsResourceExpired(page.error()) || kube::IsGone(page.error()))) {
        // Allowed once, so a second expiry is returned as an error. Dropping the gathered items
        // avoids duplicates, and a limit of 0 is left out of the query, which asks for everything
        // in a single page.
        restarted = true;
        options.continue_token.clear();
        options.limit = 0;
        items = nlohmann::json::array();
        continue;
      }
      return page;
    }
    if (!page->is_object()) return Fail("list: the answer is not an object");
    if (auto it = page->find("items"); it != page->end() && it->is_array()) {
      for (auto& item : *it) items.push_back(std::move(item));
    }
    std::string next;
    if (auto meta = page->find("metadata"); meta != page->end() && meta->is_object()) {
      if (auto c = meta->find("continue"); c != meta->end() && c->is_string()) next = *c;
    }
    last = std::move(*page);
    if (next.empty()) break;
    // A repeated token would fetch the same page forever.
    if (next == options.continue_token) return Fail("list: the server repeated a continue token");
    options.continue_token = next;
  }
  (*last)["items"] = std::move(items);
  // These fields describe a partial page and would mislead a reader of the complete list.
  if (auto meta = last->find("metadata"); meta != last->end() && meta->is_object()) {
    meta->erase("continue");
    meta->erase("remainingItemCount");
  }
  return std::move(*last);
}

Result<nlohmann::json> RESTClient::Create(std::string_view ns, const nlohmann::json& object,
                                          const WriteOptions& options, std::stop_token stop) const {
  auto path = Path(ns);
  if (!path) return std::unexpected(path.error());
  return Send("POST", *path + WriteQuery(options), object.dump(), "", "", stop);
}

// The name in the path is taken from the object itself, whereas the namespace comes from the
// argument alone.
Result<nlohmann::json> RESTClient::Update(std::string_view ns, const nlohmann::json& object,
                                          const WriteOptions& options, std::stop_token stop) const {
  std::string name;
  if (object.is_object()) {
    if (auto meta = object.find("metadata"); meta != object.end() && meta->is_object()) {
      if (auto n = meta->find("name"); n != meta->end() && n->is_string()) name = *n;
    }
  }
  if (name.empty()) return Fail("update: the object has no metadata.name");
  auto path = Path(ns, name);
  if (!path) return std::unexpected(path.error());
  return Send("PUT", *path + WriteQuery(options), object.dump(), "", name, stop);
}

Result<nlohmann::json> RESTClient::Patch(std::string_view ns, std::string_view name,
                                         const nlohmann::json& patch, const WriteOptions& options,
                                         std::stop_token stop) const {
  if (name.empty()) return Fail("patch: name is empty");
  auto path = Path(ns, name);
  if (!path) return std::unexpected(path.error());
  return Send("PATCH", *path + WriteQuery(options), patch.dump(), "application/merge-patch+json",
              name, stop);
}

Result<nlohmann::json> RESTClient::Delete(std::string_view ns, std::string_view name,
                                          const std::optional<nlohmann::json>& delete_options,
                                          std::stop_token stop) const {
  if (name.empty()) return Fail("delete: name is empty");
  auto path = Path(ns, name);
  if (!path) return std::unexpected(path.error());
  std::string body = delete_options ? delete_options->dump() : "";
  return Send("DELETE", *path, std::move(body), "", name, stop);
}

// Opens the watch and hands over the stream, from which events are then pulled with Next. Without
// a positive timeout_seconds the request keeps its default timeout.
Result<WatchStream> RESTClient::Watch(std::string_view ns, const ListOptions& options,
                                      std::stop_token stop) const {
  auto path = Path(ns);
  if (!path) return std::unexpected(path.error());
  HttpRequest req;
  req.path = *path + ListQuery(options, true);
  // The server ends the watch after timeoutSeconds; the client gives up a little later.
  if (options.timeout_seconds && *options.timeout_seconds > 0) {
    req.timeout = std::chrono::seconds(*options.timeout_seconds + 30);
  }
  auto started = connection_->Stream(req, stop);
  if (!started) return std::unexpected(started.error());
  // No body means the request was answered but refused, and head holds that answer.
  if (!started->body) {
    return std::unexpected(ErrorFromResponse(started->head, "WATCH", resource_.GetGroupResource()));
  }
  return WatchStream(std::move(started->body));
}

// Drives the stream on the calling thread until it ends, fails or the callback returns false. A
// finished stream and a stop by the callback both count as success. There is no reconnect, so a
// caller wanting a continuous watch must call again.
Status RESTClient::Watch(std::string_view ns, const ListOptions& options, std::stop_token stop,
                         const std::function<bool(const WatchEvent&)>& on_event) const {
  auto stream = Watch(ns, options, stop);
  if (!stream) return std::unexpected(stream.error());
  for (;;) {
    // A failed result is an error, while an empty optional inside a good one marks the end of the
    // stream.
    auto ev = stream->Next(stop);
    if (!ev) return std::unexpected(ev.error());
    if (!*ev) return {};
    if (!on_event(**ev)) return {};
  }
}

}  // namespace trelvix::kube::client
