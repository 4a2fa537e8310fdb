#pragma once

// A watch's writes straight to the plain socket of the connection its thread serves.

#include <optional>
#include <span>

struct iovec;

namespace trelvix::devserver {

// Writes the whole of `parts`, in order, on the plain-HTTP connection this thread is serving:
// in one system call where the socket takes it all, and without copying the bytes (a watch
// writes the lines it shares with other watches so). nullopt when this thread serves no plain
// connection (TLS, or a thread of the caller's own): the caller writes through the library.
// `parts` is used up by the write.
std::optional<bool> WriteOnServedConnection(std::span<iovec> parts);

// While it lives, the thread serves the plain connection `sock`, whose writes wait at most
// `write_ms` for the socket to take more.
class Serving {
 public:
  Serving(int sock, int write_ms);
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
};

}  // namespace trelvix::devserver
