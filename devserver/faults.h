#pragma once

// Faults a test can inject into a running server. All members are safe to call from any
// thread while requests are served.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace trelvix::devserver {

// Answers the next `count` requests whose method and path match with `code` and a
// Status body. An empty method matches every method; `path` is a regular expression
// matched against the whole path (without the query).
struct FaultRule {
  std::string method;
  std::string path = ".*";
  int count = 1;
  int code = 500;
  int retry_after_seconds = 0;  // for 429 and 503: the Retry-After header
  std::string message;          // "" gives a default text for the code
};

struct InjectedFailure {
  int code = 0;
  int retry_after_seconds = 0;
  std::string message;
};

class Faults {
 public:
  void Add(const FaultRule& rule);
  // The failure the request must get, consuming one use of the first matching rule.
  std::optional<InjectedFailure> Take(const std::string& method, const std::string& path);
  void Clear();

  std::atomic<int64_t> response_delay_ms{0};       // before every response
  std::atomic<int64_t> stream_delay_ms{0};         // before every watch event
  std::atomic<bool> unavailable{false};            // answer every request with 503
  std::atomic<bool> bookmarks_only{false};         // watches send bookmarks but no events
  std::atomic<int> cut_next_events{0};             // watch events to cut in half, then close
  std::atomic<uint64_t> drop_generation{0};        // bumped to cut every open watch
  std::atomic<bool> expired_as_http_error{false};  // 410 as a response, not a stream event

 private:
  struct Rule {
    FaultRule spec;
    std::regex path;
    int left = 0;
  };
  std::mutex mu_;
  std::vector<Rule> rules_;
};

}  // namespace trelvix::devserver
