#pragma once

// The HTTP server with its accepted connections tracked, so that a stop shuts down exactly
// the sockets this server accepted (ending idle keep-alive waits at once, as a server going
// away would) and nothing else of the process. Each connection is served on a thread of its
// own: an open watch holds its thread, never one that other requests wait for. Each request's
// head is read here, bounded in time and size as a real server bounds it (request_head.h), and
// its body no further than its framing says (request_body.h). The tracked server's
// post-routing handler is its own: it settles an unread body before each answer.

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

struct iovec;

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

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

// The library would gzip every JSON answer itself, whatever its size and at its default level,
// which made a large list take ten times as long as sending it plain. The tracked server hides
// the client's Accept-Encoding from the library (it is kept under this name), and the router
// compresses with CompressLargeAnswer instead.
inline constexpr const char* kClientAcceptEncoding = "X-Devserver-Client-Accept-Encoding";

// Bodies from this size on are compressed, at a fast level, as the real API server does;
// below it compression costs more than the bytes it saves on any network.
inline constexpr size_t kCompressThreshold = 128 * 1024;

// Gzips a whole (not streamed) answer of at least kCompressThreshold bytes when the client
// accepts gzip.
void CompressLargeAnswer(const httplib::Request& req, httplib::Response& res);

// How long a request may take to arrive. A head not in within header_timeout of its first
// byte is closed without an answer (a real server's ReadHeaderTimeout); a body not in within
// body_timeout of its head gets 504 Timeout, and the connection is closed.
struct RequestBounds {
  std::chrono::milliseconds header_timeout{32'000};
  std::chrono::milliseconds body_timeout{60'000};
};

// Writes the whole of `parts`, in order, on the plain-HTTP connection this thread is serving:
// in one system call where the socket takes it all, and without copying the bytes (a watch
// writes the lines it shares with other watches so). nullopt when this thread serves no plain
// connection (TLS, or a thread of the caller's own): the caller writes through the library.
// `parts` is used up by the write.
std::optional<bool> WriteOnServedConnection(std::span<iovec> parts);

// A plain server, or with cert and key (PEM) a TLS one; nullptr when the TLS material does
// not load.
std::unique_ptr<httplib::Server> MakeTrackedServer(const std::string& cert_pem,
                                                   const std::string& key_pem,
                                                   std::shared_ptr<ConnectionSet> connections,
                                                   RequestBounds bounds);

}  // namespace trelvix::devserver
