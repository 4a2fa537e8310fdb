#include "devserver/request_body.h"

#include <algorithm>
#include <string_view>

#include "devserver/header_bytes.h"
#include "devserver/query.h"

namespace trelvix::devserver {
namespace {

// Bytes of a header name as textproto takes them in a trailer: a token's, and the space,
// which it takes without canonicalizing the name.
bool NameByte(char c) { return TokenByte(c) || c == ' '; }

}  // namespace

size_t ChunkedScanner::FeedWithoutTrailers(char* p, size_t n, size_t& kept) {
  size_t i = FeedUntil(p, n, /*stop_at_trailers=*/true);
  kept = i;
  // In the trailers, a byte at a time: the lines are dropped, the empty line that ends them
  // is kept.
  while (i < n && state_ != State::kDone && state_ != State::kFailed) {
    State before = state_;
    char c = p[i];
    if (FeedUntil(p + i, 1, false) == 0) break;
    if ((before == State::kTrailer && c == '\r') || before == State::kEndLf) p[kept++] = c;
    ++i;
  }
  return i;
}

void ChunkedScanner::EndSizeLine() {
  // What Go counts against a body: the line, its CRLF and the CRLF after the chunk's data,
  // less what each chunk may carry freely.
  int64_t allowed = 16 + 2 * static_cast<int64_t>(std::min<uint64_t>(size_, kMaxExcessBytes));
  excess_ = std::max<int64_t>(excess_ + static_cast<int64_t>(line_) + 2 - allowed, 0);
  if (excess_ > kMaxExcessBytes) {
    state_ = State::kFailed;
    return;
  }
  line_ = 0;
  digits_ = 0;
  state_ = size_ == 0 ? State::kTrailer : State::kData;
}

void ChunkedScanner::Trailer(char c) {
  switch (state_) {
    case State::kTrailer:
      if (c == '\r') {
        state_ = State::kEndLf;
      } else if (Blank(c)) {
        // It continues the line before; the first has none to continue.
        state_ = first_line_ ? State::kFailed : State::kTrailerValue;
      } else {
        state_ = NameByte(c) ? State::kTrailerName : State::kFailed;
      }
      break;
    case State::kTrailerName:
      if (c == ':') {
        state_ = State::kTrailerValue;
      } else if (!NameByte(c)) {
        state_ = State::kFailed;  // a control byte, or the line ended without a colon
      }
      break;
    case State::kTrailerValue:
      if (c == '\r') {
        state_ = State::kTrailerLf;
      } else if (!ValueByte(c)) {
        state_ = State::kFailed;  // a bare LF among them
      }
      break;
    case State::kTrailerLf:
      first_line_ = false;
      state_ = c == '\n' ? State::kTrailer : State::kFailed;
      break;
    case State::kEndLf:
      state_ = c == '\n' ? State::kDone : State::kFailed;
      break;
    default:
      break;
  }
}

size_t ChunkedScanner::FeedUntil(const char* p, size_t n, bool stop_at_trailers) {
  size_t i = 0;
  while (i < n && state_ != State::kDone && state_ != State::kFailed) {
    if (state_ == State::kData) {
      auto k = static_cast<size_t>(std::min<uint64_t>(size_, n - i));
      i += k;
      size_ -= k;
      data_ += k;
      if (size_ == 0) state_ = State::kDataCr;
      continue;
    }
    bool trailer = state_ >= State::kTrailer && state_ <= State::kEndLf;
    if (trailer && stop_at_trailers) break;
    char c = p[i];
    if (trailer) {
      if (++trailer_ > kMaxTrailerBytes) {
        state_ = State::kFailed;
        break;
      }
      Trailer(c);
      if (state_ == State::kFailed) break;
      ++i;
      continue;
    }
    bool in_line = state_ == State::kSize || state_ == State::kSizeBlank ||
                   state_ == State::kExtension;
    if (in_line && c != '\r' && ++line_ > kMaxLineBytes) {
      state_ = State::kFailed;
      break;
    }
    switch (state_) {
      case State::kSize:
        if (int v = HexValue(c); v >= 0) {
          // At most 16 digits, as Go reads a size; below 2^63, which no body reaches.
          if (++digits_ > 16 || size_ > (INT64_MAX >> 4)) {
            state_ = State::kFailed;
            break;
          }
          size_ = size_ * 16 + static_cast<uint64_t>(v);
        } else if (digits_ == 0) {
          state_ = State::kFailed;
        } else if (Blank(c)) {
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
        // Go trims the blanks at the line's end, then cuts the extension: blanks before a
        // `;` stay in the size, which is then no number.
        if (c == '\r') {
          state_ = State::kSizeLf;
        } else if (!Blank(c)) {
          state_ = State::kFailed;
        }
        break;
      case State::kExtension:
        // Anything but a CR before the line end, or a bare LF.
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
        EndSizeLine();
        break;
      case State::kDataCr:
        state_ = c == '\r' ? State::kDataLf : State::kFailed;
        break;
      case State::kDataLf:
        state_ = c == '\n' ? State::kSize : State::kFailed;
        break;
      default:
        break;
    }
    if (state_ == State::kFailed) break;
    ++i;
  }
  return i;
}

}  // namespace trelvix::devserver
