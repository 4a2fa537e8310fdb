#pragma once

// The connections a server serves, so that a stop shuts down exactly the sockets it accepted
// (ending idle keep-alive waits at once, as a server going away would) and nothing else of the
// process, and so that a connection over its limits is refused.

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

namespace trelvix::devserver {

// A connection is refused with 429 while this few file descriptors are left below the
// process's limit: they stay for the refusals themselves and the server's own files.
inline constexpr int kSpareDescriptors = 32;

enum class Admission { kServe, kBusy, kStopping };

class ConnectionSet {
 public:
  // At most `max_connections` served at once, and none while fewer than kSpareDescriptors
  // file descriptors are left (RLIMIT_NOFILE as it is now).
  void SetLimit(size_t max_connections);
  // kBusy: the caller answers 429 and closes; kStopping: it closes without an answer.
  Admission Add(int sock);
  // Before the socket is closed, so that Shutdown never touches a reused number.
  void Remove(int sock);
  bool Stopping() const;
  // Shuts down every tracked connection and refuses new ones until Reset.
  void Shutdown();
  void Reset();
  // Counts a refusal; true when it is time to log them (the first, then at most every ten
  // seconds), with `refused` the count since the last log and `open` the connections served.
  bool Refused(size_t& refused, size_t& open);
  size_t Limit() const;

 private:
  mutable std::mutex mu_;
  std::set<int> socks_;     // served
  std::set<int> refusing_;  // being answered 429
  bool stopping_ = false;
  size_t limit_ = SIZE_MAX;
  int descriptor_ceiling_ = INT_MAX;  // a socket numbered from here on is refused
  size_t refused_ = 0;
  std::chrono::steady_clock::time_point logged_{};
};

}  // namespace trelvix::devserver
