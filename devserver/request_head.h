#pragma once

// A request's head as the server takes it in before the HTTP library parses it. A real
// server bounds a head at 1 MiB (MaxHeaderBytes) and nothing less, a long bearer token
// included; the library refuses any header line over 8 KiB and bounds the head not at all.
// So the server reads the head itself, and hands the library a head whose long lines are
// set aside, to be put back once the library has read the rest.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
}

namespace trelvix::devserver {

// A head past this many bytes, request line and blank line included, gets 431.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

// The index just past the empty line that ends the head at the start of `data`, or npos while
// it is not in. `from` is where to look from: bytes before it were looked at already. A line
// may end in a bare LF, as Go's reader takes it.
size_t HeadEnd(std::string_view data, size_t from = 0);

// A line of the head ends in a bare LF, which the library does not take.
bool HasBareLineFeed(std::string_view head);

// How the body that follows a head is framed, read from the head as sent. A head whose
// framing cannot be read one way only is refused before anything else reads it.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;
  // The client waits for 100 Continue before it sends the body.
  bool expect_continue = false;
  // 400: Content-Length given twice with different values, not a number, or beside a
  // Transfer-Encoding; 501: a transfer coding other than chunked. 0: none.
  int refusal = 0;
};

// `head` is a whole head, as HeadEnd delimits it.
BodyFraming FramingOf(std::string_view head);

struct LibraryHead {
  std::string text;  // the head the library parses
  // Headers (name, value as the library reads a value) it does not see: every one of a name
  // that has a line too long for it, in the order sent.
  std::vector<std::pair<std::string, std::string>> set_aside;
};

// `head` is a whole head, as HeadEnd delimits it. Its lines reach the library ending in CRLF.
LibraryHead ForLibrary(std::string_view head);

// Adds what ForLibrary set aside to the headers the library read.
void PutBack(const LibraryHead& head, httplib::Request& req);

}  // namespace trelvix::devserver
