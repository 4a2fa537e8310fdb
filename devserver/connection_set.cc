/*
 * Sorts accepted sockets, under one mutex, into those served and those being refused. Add files a
 * socket in one set, or in neither during a stop; Remove forgets it, and Shutdown ends both kinds.
 */
#include "devserver/connection_set.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

namespace trelvix::devserver {

void ConnectionSet::SetLimit(size_t max_connections) {
  rlimit files{};
  int ceiling = INT_MAX;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // With a limit of 1024 the ceiling is 992, so socket 991 can be served and 992 not; a limit of
    // 32 or less refuses every socket.
    ceiling = static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX)) - kSpareDescriptors;
  }
  std::lock_guard lock(mu_);
  limit_ = max_connections;
  descriptor_ceiling_ = ceiling;
}

size_t ConnectionSet::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

Admission ConnectionSet::Add(int sock) {
  std::lock_guard lock(mu_);
  if (stopping_) return Admission::kStopping;
  // A new socket takes the lowest free number: from the ceiling on, all below are taken.
  if (socks_.size() >= limit_ || sock >= descriptor_ceiling_) {
    // Not counted against limit_, yet tracked so that Shutdown reaches it.
    refusing_.insert(sock);
    return Admission::kBusy;
  }
  socks_.insert(sock);
  return Admission::kServe;
}

bool ConnectionSet::Refused(size_t& refused, size_t& open) {
  std::lock_guard lock(mu_);
  ++refused_;
  auto now = std::chrono::steady_clock::now();
  // A zero logged_ means nothing was logged yet; on false the count carries over.
  if (logged_ != std::chrono::steady_clock::time_point{} &&
      now - logged_ < std::chrono::seconds(10))
    return false;
  logged_ = now;
  refused = refused_;
  refused_ = 0;
  open = socks_.size();
  return true;
}

void ConnectionSet::Remove(int sock) {
  std::lock_guard lock(mu_);
  socks_.erase(sock);
  refusing_.erase(sock);
}

bool ConnectionSet::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void ConnectionSet::Shutdown() {
  std::lock_guard lock(mu_);
  // Set under Add's lock: a racing socket is either in a set below or gets kStopping.
  stopping_ = true;
  // Under the lock: a tracked socket is not closed (and its number not reused) before Remove.
  for (int s : socks_) ::shutdown(s, SHUT_RDWR);
  for (int s : refusing_) ::shutdown(s, SHUT_RDWR);
}

void ConnectionSet::Reset() {
  std::lock_guard lock(mu_);
  stopping_ = false;
}
}  // namespace trelvix::devserver
