#pragma once

// The HTTP server with its accepted connections tracked (connection_set.h), so that a stop
// shuts down exactly the sockets this server accepted and nothing else of the process. Each
// connection is served on a thread of its own (connection_queue.h): an open watch holds its
// thread, never one that other requests wait for. Each request's head and body are read by the
// connection's stream (connection_stream.h). The tracked server (tracked_server.cc) answers
// itself what is refused before the library reads it, and its post-routing handler settles an
// unread body before each answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "devserver/answer_gzip.h"
#include "devserver/connection_set.h"
#include "devserver/watch_socket.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace trelvix::devserver {

// How long a request may take to arrive. A head not in within header_timeout of its first
// byte is closed without an answer (a real server's ReadHeaderTimeout); a body not in within
// body_timeout of its head gets 504 Timeout, and the connection is closed.
struct RequestBounds {
  std::chrono::milliseconds header_timeout{32'000};
  std::chrono::milliseconds body_timeout{60'000};
};

// A plain server, or with cert and key (PEM) a TLS one; nullptr when the TLS material does
// not load.
std::unique_ptr<httplib::Server> MakeTrackedServer(const std::string& cert_pem,
                                                   const std::string& key_pem,
                                                   std::shared_ptr<ConnectionSet> connections,
                                                   RequestBounds bounds);

// The HTTP library did not read the head of the request this thread serves where this
// server's reader read it (it stopped short of its end): the request is then answered 400,
// run by no handler, and the connection closed.
bool LibraryMisreadHead();

// The answer to the request this thread serves reads its body within `most` bytes of data
// (ConnectionStream::ReadBodyWithin).
void ReadBodyWithin(uint64_t most);

}  // namespace trelvix::devserver
