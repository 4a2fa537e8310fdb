#pragma once

// Helpers for tests that talk HTTP to a DevServer (test code only).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devserver/server.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver::testing {

inline ServerOptions WidgetServer() {
  ServerOptions o;
  o.crd_files = {"testdata/widget-crd.yaml"};
  o.bookmark_interval = std::chrono::milliseconds(100);
  return o;
}

inline constexpr const char* kWidgets = "/apis/example.test/v1/namespaces/default/widgets";

inline nlohmann::json Widget(const std::string& name) {
  return {{"apiVersion", "example.test/v1"},
          {"kind", "Widget"},
          {"metadata", {{"name", name}}},
          {"spec", {{"size", 1}}}};
}

inline nlohmann::json Body(const httplib::Result& r) {
  if (!r) return nullptr;
  return nlohmann::json::parse(r->body, nullptr, false);
}

// What a watch request received: whole lines and a trailing partial one.
struct WatchResult {
  std::vector<nlohmann::json> events;
  std::string partial;
  bool transport_ok = false;  // the response ended cleanly
  int status = 0;
};

// Reads a watch until it ends or `stop` returns true for the events so far.
inline WatchResult ReadWatch(
    httplib::Client& client, const std::string& path,
    const std::function<bool(const std::vector<nlohmann::json>&)>& stop = nullptr) {
  WatchResult out;
  auto r = client.Get(path, [&](const char* data, size_t n) {
    out.partial.append(data, n);
    size_t nl;
    while ((nl = out.partial.find('\n')) != std::string::npos) {
      out.events.push_back(nlohmann::json::parse(out.partial.substr(0, nl), nullptr, false));
      out.partial.erase(0, nl + 1);
    }
    return !(stop && stop(out.events));
  });
  out.transport_ok = static_cast<bool>(r);
  if (r) out.status = r->status;
  return out;
}

// Waits (bounded) until the server has `n` open watches.
inline bool WaitForWatches(const DevServer& server, int n) {
  for (int i = 0; i < 500; ++i) {
    if (server.OpenWatches() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace trelvix::devserver::testing
