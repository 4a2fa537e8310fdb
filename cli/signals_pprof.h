#pragma once

// The profiling server of the signal task: at most one at a time. A start whose listening
// failed still counts as on, so the next toggle stops it and the one after starts anew.

#include <memory>
#include <mutex>
#include <string>

#include "platform/http/server.h"
#include "platform/log/entry.h"
#include "platform/pprof/handlers.h"

namespace trelvix::cli {

class ProfilingServer {
 public:
  explicit ProfilingServer(log::Entry logger) : logger_(std::move(logger)) {}
  ~ProfilingServer() { Stop(); }

  void Start(const std::string& address);
  void Stop();
  void Toggle(const std::string& address);
  bool On() const;
  // The bound address of a listening server ("" when off or failed).
  std::string BoundAddress() const;

 private:
  log::Entry logger_;
  mutable std::mutex mu_;
  bool on_ = false;
  std::unique_ptr<http::Server> server_;  // null after a failed start
  pprof::StopFlag stop_;
};

}  // namespace trelvix::cli
