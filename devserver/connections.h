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

// A plain server, or with cert and key (PEM) a TLS one; nullptr when the TLS material does
// not load.
std::unique_ptr<httplib::Server> MakeTrackedServer(const std::string& cert_pem,
                                                   const std::string& key_pem,
                                                   std::shared_ptr<ConnectionSet> connections);

}  // namespace trelvix::devserver
