/*
 * Sends a list of buffers on a socket remembered per thread: a Serving object sets that socket for
 * its lifetime, and the write loop resends whatever the kernel did not take until nothing is left
 * or an error or timeout ends it.
 */
#include "devserver/watch_socket.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "devserver/socket_poll.h"

namespace trelvix::devserver {
namespace {

// The plain-HTTP connection the thread is serving, for WriteOnServedConnection.
struct ServedConnection {
  int sock = -1;
  int write_ms = 0;
};
thread_local ServedConnection served;

}  // namespace

Serving::Serving(int sock, int write_ms) { served = {.sock = sock, .write_ms = write_ms}; }
Serving::~Serving() { served = {}; }

std::optional<bool> WriteOnServedConnection(std::span<iovec> parts) {
  if (served.sock < 0) return std::nullopt;
  size_t i = 0;
  while (true) {
    while (i < parts.size() && parts[i].iov_len == 0) i++;
    if (i == parts.size()) return true;
    msghdr msg{};
    msg.msg_iov = &parts[i];
    // sendmsg fails with more than IOV_MAX entries; the rest go in a later round.
    msg.msg_iovlen = std::min<size_t>(parts.size() - i, IOV_MAX);
    ssize_t n = ::sendmsg(served.sock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The library's own writes wait this long for the socket to take more.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        PollFor(served.sock, POLLOUT, served.write_ms) > 0)
      continue;
    if (n <= 0) return false;
    // Sending 45 bytes of parts sized 5, 100 and 2 empties the first and leaves 60 in the second,
    // where `i` stays.
    for (auto left = static_cast<size_t>(n); left > 0; i++) {
      size_t k = std::min(left, parts[i].iov_len);
      parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + k;
      parts[i].iov_len -= k;
      left -= k;
      if (parts[i].iov_len > 0) break;
    }
  }
}

}  // namespace trelvix::devserver
