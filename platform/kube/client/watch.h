#pragma once

// Watch streams: one JSON event per line, split as bytes arrive. The envelope is read in
// place; the object stays JSON text for the caller's typed decoder.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/kube/client/connection.h"

namespace trelvix::kube::client {

struct WatchEvent {
  std::string type;    // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  std::string object;  // the object's JSON text, exactly as sent

  // For an ERROR event: the API status error its Status object describes.
  std::optional<Error> AsError() const;
};

// Splits bytes into events. Feed chunks as they come; Next() yields complete events.
class WatchDecoder {
 public:
  explicit WatchDecoder(size_t max_event_bytes = 64u << 20) : max_(max_event_bytes) {}

  void Feed(std::string_view bytes) { buf_.append(bytes); }
  // The next complete event, nullopt when more bytes are needed, an error for a bad line.
  Result<std::optional<WatchEvent>> Next();

 private:
  std::string buf_;
  size_t pos_ = 0;
  size_t max_;
};

// Pull interface over an open watch.
class WatchStream {
 public:
  explicit WatchStream(std::unique_ptr<ResponseStream> body) : body_(std::move(body)) {}

  // The next event; nullopt when the server ended the watch cleanly. A stop request, a broken
  // transfer or a cut event is an error (ErrCancelled for the stop).
  Result<std::optional<WatchEvent>> Next(std::stop_token stop = {});

 private:
  std::unique_ptr<ResponseStream> body_;
  WatchDecoder decoder_;
  bool done_ = false;
};

}  // namespace trelvix::kube::client
