/*
 * Turns each runtime call into one call on a REST client made for the resource at hand, with all
 * of those clients going over one shared connection. Objects pass through as JSON text and are not
 * parsed here. A watch hands back a stream that pulls the client's events one at a time and maps
 * their type strings to the runtime's enum. Errors from the client go up unchanged.
 */
#include "platform/kube/runtime/rest_api.h"

#include "platform/kube/client/request_metrics.h"
#include "platform/kube/client/rest_client.h"
#include "platform/kube/runtime/metrics/runtime_metrics.h"

namespace trelvix::kube::runtime {
namespace {

// The match is exact and case-sensitive, so "added" fails like any unknown string, and
// RestStream::Next returns that error in place of the event.
Result<EventType> TypeOf(const std::string& t) {
  if (t == "ADDED") return EventType::kAdded;
  if (t == "MODIFIED") return EventType::kModified;
  if (t == "DELETED") return EventType::kDeleted;
  if (t == "BOOKMARK") return EventType::kBookmark;
  if (t == "ERROR") return EventType::kError;
  return Failf("unknown watch event type {:?}", t);
}

class RestStream final : public EventStream {
 public:
  explicit RestStream(client::WatchStream s) : s_(std::move(s)) {}
  Result<std::optional<Event>> Next(std::stop_token stop) override {
    auto e = s_.Next(stop);
    if (!e) return std::unexpected(e.error());
    // Success without an event is a third outcome beside an event and an error, so a caller has to
    // test the result first and then the optional inside it.
    if (!e->has_value()) return std::optional<Event>();
    auto type = TypeOf((*e)->type);
    if (!type) return std::unexpected(type.error());
    return std::optional<Event>(Event{*type, std::move((*e)->object)});
  }

 private:
  client::WatchStream s_;
};

class RestApi final : public Api {
 public:
  explicit RestApi(std::shared_ptr<client::Connection> c) : c_(std::move(c)) {}

  Result<std::string> List(const ResourceInfo& r, const ListRequest& req, std::stop_token stop) override {
    client::ListOptions o;
    o.resource_version = req.resource_version;
    o.limit = req.limit;
    o.continue_token = req.continue_token;
    // Watch passes the same empty namespace, so a list and the watch that follows it ask for the
    // same scope.
    return For(r).ListText("", o, stop);
  }
  Result<std::unique_ptr<EventStream>> Watch(const ResourceInfo& r, const WatchRequest& req,
                                             std::stop_token stop) override {
    client::ListOptions o;
    o.resource_version = req.resource_version;
    o.allow_watch_bookmarks = req.allow_watch_bookmarks;
    // Zero or a negative number leaves the client's own default in place; 300 is passed on as 300.
    if (req.timeout_seconds > 0) o.timeout_seconds = req.timeout_seconds;
    auto s = For(r).Watch("", o, stop);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<EventStream>(new RestStream(std::move(*s)));
  }
  Result<std::string> Get(const ResourceInfo& r, const std::string& ns, const std::string& name,
                          std::stop_token stop) override {
    return For(r).GetText(ns, name, {}, stop);
  }
  Result<std::string> Create(const ResourceInfo& r, const std::string& ns, std::string_view o,
                             std::stop_token stop) override {
    return For(r).CreateText(ns, std::string(o), {}, stop);
  }
  Result<std::string> Update(const ResourceInfo& r, const std::string& ns, const std::string& name,
                             std::string_view o, bool status, std::stop_token stop) override {
    auto rc = For(r);
    // The status flag only changes where the write goes: to the object's status subresource or to
    // the object itself. Name, body and stop token are the same either way.
    return status ? rc.Subresource("status").UpdateText(ns, name, std::string(o), {}, stop)
                  : rc.UpdateText(ns, name, std::string(o), {}, stop);
  }
  Result<std::string> Patch(const ResourceInfo& r, const std::string& ns, const std::string& name,
                            std::string_view patch, std::stop_token stop) override {
    return For(r).PatchText(ns, name, std::string(patch), {}, stop);
  }
  Result<std::string> Delete(const ResourceInfo& r, const std::string& ns, const std::string& name,
                             std::stop_token stop) override {
    return For(r).DeleteText(ns, name, {}, stop);
  }

 private:
  // Making a client for each call keeps RestApi free of per-resource state: calls for two kinds
  // differ only in r.gvr.
  client::RESTClient For(const ResourceInfo& r) const { return client::RESTClient(c_, r.gvr); }
  std::shared_ptr<client::Connection> c_;
};

}  // namespace

std::shared_ptr<Api> NewRestApi(std::shared_ptr<client::Connection> connection) {
  // The hook captures nothing, so it does not depend on the lifetime of the Api returned below. It
  // is set before that Api exists, so no request can go through the Api ahead of it.
  client::SetRequestMetricsHook(
      [](std::string_view code, std::string_view method, std::string_view host) {
        metrics::RecordRestRequest(code, method, host);
      });
  return std::make_shared<RestApi>(std::move(connection));
}

}  // namespace trelvix::kube::runtime
