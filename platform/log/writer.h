#pragma once

// Output streams of the logger and its hooks. Each Write hands over one complete entry;
// a writer serialises its writes so entries never interleave within a line.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::log {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes` or fails.
  virtual Status Write(std::string_view bytes) = 0;
  // True for a writer that drops everything; the logger then skips formatting.
  virtual bool Discards() const { return false; }
};

// Writes to a file descriptor. Owned descriptors are closed on destruction.
class FdWriter : public Writer {
 public:
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  Status Write(std::string_view bytes) override;
  int fd() const { return fd_; }

 private:
  std::mutex mu_;
  int fd_;
  bool owned_;
};

class DiscardWriter : public Writer {
 public:
  Status Write(std::string_view) override { return {}; }
  bool Discards() const override { return true; }
};

// Process-wide writers for the standard streams.
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();
std::shared_ptr<Writer> Discard();

// Opens `path` for reading and writing in append mode, creating it with mode 0660 (less
// the file-creation mask) when missing; never truncates.
Result<std::shared_ptr<Writer>> OpenFile(const std::string& path);

// Collects everything written; for tests and in-memory capture.
class BufferWriter : public Writer {
 public:
  Status Write(std::string_view bytes) override;
  std::string Contents() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace trelvix::log
