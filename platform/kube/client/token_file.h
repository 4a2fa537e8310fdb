#pragma once

// A bearer token kept in a file that may be rotated (projected service account tokens): read
// on first use and again at most once a minute.

#include <chrono>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/kube/client/clock.h"

namespace trelvix::kube::client {

class TokenFile {
 public:
  explicit TokenFile(std::string path, Clock now = SystemNow,
                     std::chrono::seconds period = std::chrono::minutes(1));

  // The current token. A failed re-read keeps the last good token; the first read's failure is
  // an error naming the file (never its contents).
  Result<std::string> Token();

  // Makes the next Token() read the file again (after a 401).
  void Invalidate();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Clock now_;
  std::chrono::seconds period_;
  std::mutex mu_;
  std::string token_;
  bool have_ = false;
  std::chrono::system_clock::time_point read_at_{};
};

// Reads a token file: trimmed of surrounding white space, an error when empty.
Result<std::string> ReadTokenFile(const std::string& path);

}  // namespace trelvix::kube::client
