/*
 * Implements the descriptor, file and in-memory outputs. Each writer holds its own mutex for a
 * whole write, so two writers on one descriptor are not serialised against each other.
 */
#include "platform/log/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trelvix::log {

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Status FdWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  // One write normally carries the whole entry; a short write (pipe, signal) continues
  // rather than losing the tail of the line.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Failf("write: {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::shared_ptr<Writer> Stdout() {
  // The pointer is never freed, so the writer outlives static destruction, and the false flag
  // keeps it from closing the standard descriptor.
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDOUT_FILENO, false));
  return *w;
}

std::shared_ptr<Writer> Stderr() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<FdWriter>(STDERR_FILENO, false));
  return *w;
}

std::shared_ptr<Writer> Discard() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<DiscardWriter>());
  return *w;
}

Result<std::shared_ptr<Writer>> OpenFile(const std::string& path) {
  // O_APPEND places each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started with exec.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  return std::make_shared<FdWriter>(fd, true);
}

Status BufferWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  return {};
}

std::string BufferWriter::Contents() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void BufferWriter::Clear() {
  std::lock_guard lock(mu_);
  buf_.clear();
}

}  // namespace trelvix::log
