#pragma once

#include <poll.h>

#include <cerrno>

namespace trelvix::devserver {

// poll(2) on one socket, resumed where a signal interrupts it.
inline int PollFor(int sock, short events, int timeout_ms) {
  pollfd p{.fd = sock, .events = events, .revents = 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace trelvix::devserver
