#include "devserver/request_body.h"

#include <algorithm>

#include "devserver/query.h"

namespace trelvix::devserver {

size_t ChunkedScanner::Feed(const char* p, size_t n) { return FeedUntil(p, n, false); }

size_t ChunkedScanner::FeedWithoutTrailers(char* p, size_t n, size_t& kept) {
  size_t i = FeedUntil(p, n, /*stop_at_trailers=*/true);
  kept = i;
  // In the trailers, a byte at a time: the lines are dropped, the empty line that ends them
  // is kept.
  while (i < n && InTrailers()) {
    State before = state_;
    if (FeedUntil(p + i, 1, false) == 0) break;
    bool trailer = before == State::kTrailerLine || before == State::kTrailerLf ||
                   state_ == State::kTrailerLine;
    if (!trailer) p[kept++] = p[i];
    ++i;
  }
  // The end of the empty line.
  if (i < n && state_ == State::kEndLf && FeedUntil(p + i, 1, false) == 1) p[kept++] = p[i++];
  return i;
}

size_t ChunkedScanner::FeedUntil(const char* p, size_t n, bool stop_at_trailers) {
  size_t i = 0;
  while (i < n && state_ != State::kDone && state_ != State::kFailed &&
         !(stop_at_trailers && InTrailers())) {
    if (state_ == State::kData) {
      auto k = static_cast<size_t>(std::min<uint64_t>(size_, n - i));
      i += k;
      size_ -= k;
      if (size_ == 0) state_ = State::kDataCr;
      continue;
    }
    char c = p[i];
    bool in_line = state_ == State::kSize || state_ == State::kSizeBlank ||
                   state_ == State::kExtension || state_ == State::kTrailerLine;
    if (in_line && ++line_ > kMaxLineBytes) {
      state_ = State::kFailed;
      break;
    }
    switch (state_) {
      case State::kSize:
        if (int v = HexValue(c); v >= 0) {
          // Below 2^63, as Go takes a chunk's size.
          if (size_ > (INT64_MAX >> 4)) {
            state_ = State::kFailed;
            break;
          }
          size_ = size_ * 16 + static_cast<uint64_t>(v);
          ++digits_;
        } else if (digits_ == 0) {
          state_ = State::kFailed;
        } else if (c == ' ' || c == '\t') {
          state_ = State::kSizeBlank;
        } else if (c == ';') {
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else {
          state_ = State::kFailed;
        }
        break;
      case State::kSizeBlank:
        if (c == ';') {
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c != ' ' && c != '\t') {
          state_ = State::kFailed;
        }
        break;
      case State::kExtension:
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (c == '\n') {
          state_ = State::kFailed;
        }
        break;
      case State::kSizeLf:
        if (c != '\n') {
          state_ = State::kFailed;
          break;
        }
        line_ = 0;
        digits_ = 0;
        state_ = size_ == 0 ? State::kTrailer : State::kData;
        break;
      case State::kDataCr:
        state_ = c == '\r' ? State::kDataLf : State::kFailed;
        break;
      case State::kDataLf:
        state_ = c == '\n' ? State::kSize : State::kFailed;
        break;
      case State::kTrailer:
        if (c == '\r') {
          state_ = State::kEndLf;
        } else if (c == '\n') {
          state_ = State::kFailed;
        } else {
          line_ = 1;
          state_ = State::kTrailerLine;
        }
        break;
      case State::kTrailerLine:
        if (c == '\r') {
          state_ = State::kTrailerLf;
        } else if (c == '\n') {
          state_ = State::kFailed;
        }
        break;
      case State::kTrailerLf:
        line_ = 0;
        state_ = c == '\n' ? State::kTrailer : State::kFailed;
        break;
      case State::kEndLf:
        state_ = c == '\n' ? State::kDone : State::kFailed;
        break;
      case State::kData:
      case State::kDone:
      case State::kFailed:
        break;
    }
    if (state_ == State::kFailed) break;
    ++i;
  }
  return i;
}

}  // namespace trelvix::devserver
