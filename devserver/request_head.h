#pragma once

// A request's head as the server takes it in before the HTTP library parses it. A real
// server bounds a head at 1 MiB (MaxHeaderBytes) and nothing less, a long bearer token
// included; the library refuses any header line over 8 KiB and bounds the head not at all.
// So the server reads the head itself, refuses what Go's server refuses, and hands the
// library only lines it reads as this server does, the others set aside, to be put back once
// the library has read the rest.

#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
}

namespace trelvix::devserver {

// Go's MaxHeaderBytes. Go's server reads a head through a buffer of 4,096 bytes that may
// fill past the bound, so a head (request line and blank line included) gets 431 only past
// kHeadReadBytes.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
inline constexpr size_t kHeadReadBytes = kMaxHeaderBytes + 4096;

// The index just past the empty line that ends the head at the start of `data`, or npos while
// it is not in. `from` is where to look from: bytes before it were looked at already. A line
// may end in a bare LF, as Go's reader takes it.
size_t HeadEnd(std::string_view data, size_t from = 0);

// How the body that follows a head is framed, as Go's server frames it.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;
  // The client waits for 100 Continue before it sends the body.
  bool expect_continue = false;
  // A chunked body came with a Content-Length beside it: the connection closes after the
  // answer, as RFC 9112 asks of a server that reads such a message.
  bool close_after = false;
};

// One header field as this server read it.
struct HeadField {
  std::string_view name;
  std::string_view value;  // without the blanks around it; folded lines joined by a space
};

// A request's head as this server reads it: each line as Go's server reads it (textproto's
// header reader and net/http's request reader), the one reading every later reader gets.
struct HeadReading {
  // 0, or the answer Go's server gives a head it refuses, before anything else reads it:
  // 400 for a line it cannot read as a header (no colon, a name that is not a token, a
  // control character or bare CR in a value, a blank at the start of the first header line),
  // a malformed request line or a target that is neither a path, `*` nor an absolute URI, framing
  // that cannot be read one way only, or a Host missing (HTTP/1.1), given twice or malformed; 501
  // for a transfer coding other than chunked; 505 for a version other than HTTP/1.x; 417 for an
  // Expect other than 100-continue.
  int refusal = 0;
  // Go's words after the status, where it gives them ("invalid header name"); empty if not.
  std::string_view reason;
  BodyFraming framing;
  // The library may parse the head's bytes as they came: every line, the empty one that
  // ends the head included, is one it reads as this reader does ("Name: value", CRLF).
  // Otherwise it parses ForLibrary's rebuilt head.
  bool as_sent = true;
  // The client lets the connection carry another request, as Go's server reads its
  // Connection header: on HTTP/1.1 unless `close` is among its tokens (or between blanks in
  // the first), on HTTP/1.0 only where the first holds `keep-alive` (and then only after an
  // answer of known length).
  bool keep_alive = false;
  bool http10 = false;
  bool head = false;  // a HEAD, whose answer has no body
  // The request line, without its line end, and the fields in the order sent: views of the
  // head (and of `folded`, for a folded value), valid while the head is.
  std::string_view request_line;
  // The request line the library reads instead, where Go reads its target otherwise than the
  // library would (an absolute URI's path, a `#` kept); empty when it reads the line as sent.
  std::string library_line;
  std::vector<HeadField> fields;
  std::forward_list<std::string> folded;
};

// `head` is a whole head, as HeadEnd delimits it; its lines are split once, here.
void ReadRequestHead(std::string_view head, HeadReading& out);
HeadReading ReadRequestHead(std::string_view head);

struct LibraryHead {
  std::string text;  // the head the library parses
  // Headers (name, value) it does not see, in the order sent: every one of a name that has a
  // line too long for it, an empty value or a `%` in its value (which the library would
  // decode).
  std::vector<std::pair<std::string, std::string>> set_aside;
};

// `reading` is of a head that ReadRequestHead accepted. The library gets the request line,
// then the header lines as this server read them ("Name: value", CRLF, continuation lines
// folded), without the framing headers, then the framing it is to read the body by (one
// Content-Length, or Transfer-Encoding: chunked).
LibraryHead ForLibrary(const HeadReading& reading);

// Adds what ForLibrary set aside to the headers the library read.
void PutBack(const LibraryHead& head, httplib::Request& req);

}  // namespace trelvix::devserver
