#pragma once

// Where a request's body ends, followed over its bytes as they pass, so that the connection
// reads no byte of a body as a request and no byte of the next request as a body.

#include <cstddef>
#include <cstdint>

namespace trelvix::devserver {

// A handler that answered without reading the body: this much of it is read and dropped to
// keep the connection, as Go's server does (maxPostHandlerReadBytes); past it the connection
// is closed.
inline constexpr size_t kMaxDrainBytes = 256 << 10;

// The chunked coding, strictly: hex sizes with optional extensions, CRLF line ends, trailers.
class ChunkedScanner {
 public:
  // How many of the `n` bytes at `p` belong to the body: all of them, or fewer where it ends
  // or where it turns out malformed (Failed).
  size_t Feed(const char* p, size_t n);
  // Feed, over `n` bytes at `p` that it then takes the trailer lines out of: the `kept` bytes
  // left at `p` read as the same body without trailers.
  size_t FeedWithoutTrailers(char* p, size_t n, size_t& kept);
  bool Done() const { return state_ == State::kDone; }
  bool Failed() const { return state_ == State::kFailed; }

 private:
  enum class State {
    kSize,
    kSizeBlank,
    kExtension,
    kSizeLf,
    kData,
    kDataCr,
    kDataLf,
    kTrailer,
    kTrailerLine,
    kTrailerLf,
    kEndLf,
    kDone,
    kFailed,
  };
  // A size or trailer line longer than this is refused, as Go refuses one.
  static constexpr size_t kMaxLineBytes = 4096;

  bool InTrailers() const {
    return state_ == State::kTrailer || state_ == State::kTrailerLine ||
           state_ == State::kTrailerLf;
  }
  size_t FeedUntil(const char* p, size_t n, bool stop_at_trailers);

  State state_ = State::kSize;
  uint64_t size_ = 0;  // of the chunk being read, then what is left of it
  size_t digits_ = 0;
  size_t line_ = 0;  // bytes of the line so far
};

}  // namespace trelvix::devserver
