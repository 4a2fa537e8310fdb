/*
 * Reads a bearer token from a file and caches it under a mutex. Token() serves the cached value
 * until the period has passed, then reads again; a failed read leaves read_at_ alone, so the next
 * call retries.
 */
#include "platform/kube/client/token_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace trelvix::kube::client {

Result<std::string> ReadTokenFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("token file {}: cannot open: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  size_t begin = token.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return Failf("token file {}: empty", path);
  size_t end = token.find_last_not_of(" \t\r\n");
  return token.substr(begin, end - begin + 1);
}

TokenFile::TokenFile(std::string path, Clock now, std::chrono::seconds period)
    : path_(std::move(path)), now_(std::move(now)), period_(period) {}

Result<std::string> TokenFile::Token() {
  std::lock_guard lock(mu_);
  auto now = now_();
  // A clock set back before read_at_ also forces a read; otherwise the old token could be served
  // far beyond the period.
  if (have_ && now - read_at_ < period_ && now >= read_at_) return token_;
  auto token = ReadTokenFile(path_);
  if (!token) {
    if (have_) return token_;  // keep serving the last good token while the file is rotated
    return std::unexpected(token.error());
  }
  token_ = std::move(*token);
  have_ = true;
  read_at_ = now;
  return token_;
}

void TokenFile::Invalidate() {
  std::lock_guard lock(mu_);
  // Keeps token_ and have_, so a failed re-read can still fall back on the old token.
  read_at_ = {};
}

}  // namespace trelvix::kube::client
