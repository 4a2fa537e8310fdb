#pragma once

// Maps a request onto discovery, the store or a watch stream, and every failure onto a
// Status body.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "devserver/faults.h"
#include "devserver/negotiation.h"
#include "devserver/store.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace trelvix::devserver {

// A real server reads no more of a request body than this; a longer one gets 413.
inline constexpr size_t kMaxRequestBodyBytes = 3 << 20;

struct RouterContext {
  Store& store;
  Faults& faults;
  const std::atomic<bool>& stopping;
  std::atomic<int>& open_watches;
  std::string server_address;
  std::chrono::milliseconds bookmark_interval;
  std::chrono::seconds max_watch_timeout;
  std::chrono::milliseconds fresh_wait;  // for a resourceVersion not reached yet
  // Set by the router from the request's Accept header.
  OutputMedia media;                   // of the answers of a resource's endpoint
  OutputMedia status_media;            // of Status answers to failures
  const ResourceType* type = nullptr;  // the resource of the endpoint, once known
};

void RouteRequest(RouterContext& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace trelvix::devserver
