#pragma once

// Where a request's body ends, followed over its bytes as they pass, so that the connection
// reads no byte of a body as a request and no byte of the next request as a body.

#include <cstddef>
#include <cstdint>

namespace trelvix::devserver {

// A handler that answered without reading the body: up to this much of its data is read and
// dropped to keep the connection, as Go's server does (maxPostHandlerReadBytes); past it the
// connection is closed.
inline constexpr size_t kMaxDrainBytes = 256 << 10;

// The chunked coding as Go's chunked reader and its trailer reader take it: each size line
// hex digits (at most 16), then blanks or an extension, and CRLF; each chunk's data then CRLF;
// after the last chunk trailer lines as textproto reads a header (a colon in each line that
// does not continue the one before, a name of token bytes and blanks, a value without control
// bytes), the whole trailer section within 4 KiB.
class ChunkedScanner {
 public:
  // Follows the `n` bytes at `p` and takes the trailer lines out of them: how many of them
  // belong to the body (all, or fewer where it ends or turns out malformed, Failed); the first
  // `kept` bytes left at `p` are the same body without its trailers, which the HTTP library
  // refuses.
  size_t FeedWithoutTrailers(char* p, size_t n, size_t& kept);
  bool Done() const { return state_ == State::kDone; }
  // The chunks' data followed so far, without their framing.
  uint64_t DataBytes() const { return data_; }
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
    kTrailer,  // at the start of a trailer line, or of the empty line that ends them
    kTrailerName,
    kTrailerValue,  // after the colon, or in a line that continues the one before
    kTrailerLf,
    kEndLf,
    kDone,
    kFailed,
  };
  // A size line of more bytes than this before its CRLF is refused, as Go's reader, whose
  // buffer of 4 KiB must hold the line with its CRLF, refuses it.
  static constexpr size_t kMaxLineBytes = 4094;
  // The trailer section, its empty line included: Go looks for its end within its buffer.
  static constexpr size_t kMaxTrailerBytes = 4096;
  // Go's bound on what a chunked body may carry besides its data: 16 bytes a chunk and twice
  // the chunk's data are free, and the rest may add up to this.
  static constexpr int64_t kMaxExcessBytes = 16 << 10;

  // Stops at the first byte of the trailer section when `stop_at_trailers`.
  size_t FeedUntil(const char* p, size_t n, bool stop_at_trailers);
  // The size line ended (its CRLF is in).
  void EndSizeLine();
  void Trailer(char c);

  State state_ = State::kSize;
  uint64_t size_ = 0;  // of the chunk being read, then what is left of it
  size_t digits_ = 0;
  size_t line_ = 0;         // bytes of the size line so far
  size_t trailer_ = 0;      // bytes of the trailer section so far
  bool first_line_ = true;  // of the trailer section
  int64_t excess_ = 0;
  uint64_t data_ = 0;
};

}  // namespace trelvix::devserver
