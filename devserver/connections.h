#pragma once

// The HTTP server with its accepted connections tracked, so that a stop shuts down exactly
// the sockets this server accepted (ending idle keep-alive waits at once, as a server going
// away would) and nothing else of the process.

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace trelvix::devserver {

class ConnectionSet {
 public:
  // False once stopping: the caller closes the socket without serving it.
  bool Add(int sock);
  // Before the socket is closed, so that Shutdown never touches a reused number.
  void Remove(int sock);
  bool Stopping() const;
  // Shuts down every tracked connection and refuses new ones until Reset.
  void Shutdown();
  void Reset();

 private:
  mutable std::mutex mu_;
  std::set<int> socks_;
  bool stopping_ = false;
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

// A plain server, or with cert and key (PEM) a TLS one; nullptr when the TLS material does
// not load.
std::unique_ptr<httplib::Server> MakeTrackedServer(const std::string& cert_pem,
                                                   const std::string& key_pem,
                                                   std::shared_ptr<ConnectionSet> connections);

}  // namespace trelvix::devserver
