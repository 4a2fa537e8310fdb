#include "devserver/request_head.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

#include "devserver/header_bytes.h"
#include "devserver/request_target.h"

namespace trelvix::devserver {
namespace {

// The library refuses a header line over 8 KiB (CPPHTTPLIB_HEADER_MAX_LENGTH, compiled into
// it); lines over half of that are kept from it.
constexpr size_t kLibraryLineBytes = 4096;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// `lower` is in lower case.
bool SameLetters(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The lines of a head, each without its line end (LF, or CR LF as one).
class Lines {
 public:
  explicit Lines(std::string_view head) : head_(head) {}

  // False past the last line.
  bool Next(std::string_view& line, bool& crlf) {
    if (pos_ >= head_.size()) return false;
    size_t nl = head_.find('\n', pos_);
    if (nl == std::string_view::npos) nl = head_.size();
    line = head_.substr(pos_, nl - pos_);
    pos_ = nl + 1;
    crlf = line.ends_with('\r');
    if (crlf) line.remove_suffix(1);
    return true;
  }
  // The next line starts with a blank: it continues the one before (obs-fold).
  bool Continues() const { return pos_ < head_.size() && Blank(head_[pos_]); }

 private:
  std::string_view head_;
  size_t pos_ = 0;
};

struct RequestLine {
  int refusal = 0;
  bool http10 = false;
  bool connect = false;  // CONNECT, which needs no Host
  bool crlf = false;
  bool head = false;  // HEAD, whose answer has no body
};

// "METHOD target HTTP/x.y", as Go's readRequest and ParseHTTPVersion take it. `library_line`
// is set to the line the library is to read where its target is not given as sent.
RequestLine ReadRequestLine(std::string_view line, bool crlf, std::string& library_line) {
  RequestLine out{.crlf = crlf};
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return {.refusal = 400};
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), TokenByte))
    return {.refusal = 400};
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
      }))
    return {.refusal = 400};
  if (proto.size() != 8 || !proto.starts_with("HTTP/") || proto[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(proto[5])) ||
      !std::isdigit(static_cast<unsigned char>(proto[7])))
    return {.refusal = 400};
  out.connect = method == "CONNECT";
  out.head = method == "HEAD";
  std::string target_rebuilt;
  Target read = Target::kAsSent;
  if (out.connect && !target.starts_with('/')) {
    // Go reads a CONNECT's authority as an http URL's; the library is given it as sent.
    if (ReadTarget("http://" + std::string(target), target_rebuilt) == Target::kRefused)
      read = Target::kRefused;
  } else {
    read = ReadTarget(target, target_rebuilt);
  }
  // The target is read before the version is judged, as Go reads them.
  if (read == Target::kRefused) return {.refusal = 400};
  if (read == Target::kRebuilt) {
    library_line.assign(method).append(" ").append(target_rebuilt).append(" ").append(proto);
  }
  if (proto[5] != '1') return {.refusal = 505};
  out.http10 = proto[7] == '0';
  return out;
}

// Splits `head` into the request line (read into `request`) and its fields, into `out`. 0,
// or 400 for a line Go's reader refuses; `bad_name` is set for a name holding a space, which
// that reader takes and Go's server then refuses; `lines_as_sent` is cleared where a line is
// not one the library reads as this reader does.
int SplitHead(std::string_view head, RequestLine& request, bool& bad_name, bool& lines_as_sent,
              HeadReading& out) {
  Lines lines(head);
  std::string_view line;
  bool crlf = false;
  if (!lines.Next(line, crlf)) return 400;
  out.request_line = line;
  request = ReadRequestLine(line, crlf, out.library_line);
  if (request.refusal == 400) return 400;
  lines_as_sent = crlf && out.library_line.empty();
  // The first header line cannot start with a blank: there is nothing for it to continue.
  if (lines.Continues()) return 400;
  while (lines.Next(line, crlf)) {
    // A bare LF ends a line, the empty one too; the library skips such a line, and would
    // read on past the head.
    if (!crlf) lines_as_sent = false;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 400;
    std::string_view kv = Trimmed(line);
    bool as_sent = kv.size() == line.size() && line.size() + 2 <= kLibraryLineBytes;
    if (lines.Continues()) {
      std::string& folded = out.folded.emplace_front(kv);
      std::string_view more;
      bool more_crlf = false;
      while (lines.Continues() && lines.Next(more, more_crlf)) {
        folded += ' ';
        folded += Trimmed(more);
      }
      kv = folded;
      as_sent = false;
    }
    colon = kv.find(':');
    std::string_view name = kv.substr(0, colon);
    std::string_view value = kv.substr(colon + 1);
    if (name.empty()) return 400;
    for (char c : name) {
      if (c == ' ') {
        bad_name = true;
      } else if (!TokenByte(c)) {
        return 400;
      }
    }
    if (!std::all_of(value.begin(), value.end(), ValueByte)) return 400;
    as_sent = as_sent && value.size() >= 2 && value[0] == ' ' && !Blank(value[1]);
    while (!value.empty() && Blank(value.front())) value.remove_prefix(1);
    // The library decodes %XX in a value, and drops a field whose value is empty.
    as_sent = as_sent && value.find('%') == std::string_view::npos;
    lines_as_sent = lines_as_sent && as_sent;
    out.fields.push_back({.name = name, .value = value});
  }
  return 0;
}

// Go's hasToken: `token` (in lower case) in `v`, between blanks, commas or the ends.
bool HasToken(std::string_view v, std::string_view token) {
  auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  for (size_t at = 0; at + token.size() <= v.size(); ++at) {
    if ((at > 0 && !boundary(v[at - 1])) ||
        (at + token.size() < v.size() && !boundary(v[at + token.size()])))
      continue;
    if (SameLetters(v.substr(at, token.size()), token)) return true;
  }
  return false;
}

// Go's HeaderValuesContainsToken for one value: `token` (in lower case) is one of its
// comma-separated elements, blanks around it.
bool ListHasToken(std::string_view v, std::string_view token) {
  for (size_t start = 0;;) {
    size_t comma = v.find(',', start);
    if (SameLetters(Trimmed(v.substr(start, comma - start)), token)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// A Host value of the bytes Go's server takes in one (httpguts.ValidHostHeader).
bool ValidHost(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
  });
}

// Digits only, below 2^63, as Go's strconv.ParseUint(v, 10, 63) takes a Content-Length.
bool ParseLength(std::string_view v, uint64_t& n) {
  n = 0;
  if (v.empty()) return false;
  for (char c : v) {
    if (c < '0' || c > '9' || n > (uint64_t{INT64_MAX} - static_cast<uint64_t>(c - '0')) / 10)
      return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool IsLengthName(std::string_view name) {
  return name.size() == 14 && SameLetters(name, "content-length");
}
bool IsCodingName(std::string_view name) {
  return name.size() == 17 && SameLetters(name, "transfer-encoding");
}

}  // namespace

size_t HeadEnd(std::string_view data, size_t from) {
  // The empty line follows the "\n" of the line before it.
  for (size_t at = data.find('\n', from >= 2 ? from - 2 : 0); at != std::string_view::npos;
       at = data.find('\n', at + 1)) {
    if (at + 1 < data.size() && data[at + 1] == '\n') return at + 2;
    if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

HeadReading ReadRequestHead(std::string_view head) {
  HeadReading out;
  ReadRequestHead(head, out);
  return out;
}

void ReadRequestHead(std::string_view head, HeadReading& out) {
  out.refusal = 0;
  out.reason = {};
  out.framing = {};
  out.as_sent = false;
  out.keep_alive = false;
  out.http10 = out.head = false;
  out.request_line = {};
  out.library_line.clear();
  out.fields.clear();
  out.folded.clear();
  RequestLine request;
  bool bad_name = false, lines_as_sent = true;
  if (int refusal = SplitHead(head, request, bad_name, lines_as_sent, out); refusal != 0) {
    out.refusal = refusal;
    return;
  }
  auto refuse = [&out](int code, std::string_view reason = {}) {
    out.refusal = code;
    out.reason = reason;
  };
  std::string_view length, coding, expect, host;
  size_t lengths = 0, codings = 0, expects = 0, hosts = 0, connections = 0;
  bool lengths_differ = false, close = false, keep_alive = false;
  for (const HeadField& f : out.fields) {
    // The names looked for differ in length: one comparison of letters a field at most.
    switch (f.name.size()) {
      case 4:
        if (SameLetters(f.name, "host") && hosts++ == 0) host = f.value;
        break;
      case 6:
        // Go reads the first.
        if (SameLetters(f.name, "expect") && expects++ == 0) expect = f.value;
        break;
      case 10:
        // Go's server: `close` among the tokens of any Connection value, or between blanks
        // or commas in the first; on HTTP/1.0 `keep-alive` so in the first.
        if (!SameLetters(f.name, "connection")) break;
        if (connections++ == 0) {
          close = HasToken(f.value, "close");
          keep_alive = HasToken(f.value, "keep-alive");
        } else {
          close = close || ListHasToken(f.value, "close");
        }
        break;
      case 14:
        if (IsLengthName(f.name)) {
          std::string_view v = Trimmed(f.value);
          if (lengths++ == 0) {
            length = v;
          } else if (v != length) {
            lengths_differ = true;
          }
        }
        break;
      case 17:
        if (IsCodingName(f.name) && codings++ == 0) coding = f.value;
        break;
      default:
        break;
    }
  }
  out.http10 = request.http10;
  out.head = request.head;
  out.keep_alive = request.http10 ? keep_alive : !close;
  // The order of Go's checks: the Host given twice, the transfer coding, the length, the
  // version, the Host missing or malformed, the names, then the expectation.
  if (hosts > 1) return refuse(400);
  BodyFraming& framing = out.framing;
  // HTTP/1.0 has no transfer codings: Go ignores the header and frames by the length.
  bool chunked = false;
  if (codings > 0 && !request.http10) {
    // Only one coding, and only chunked, as Go's server takes it: every other one leaves
    // where the body ends open to two readings.
    if (codings != 1 || !SameLetters(coding, "chunked")) return refuse(501);
    chunked = true;
  }
  // A length beside chunked is still read, as current Go reads it.
  if (lengths > 0) {
    if (lengths_differ || !ParseLength(length, framing.length)) return refuse(400);
  }
  if (request.refusal != 0) return refuse(request.refusal, "unsupported protocol version");
  if (hosts == 0 && !request.http10 && !request.connect)
    return refuse(400, "missing required Host header");
  if (hosts == 1 && !ValidHost(host)) return refuse(400, "malformed Host header");
  if (bad_name) return refuse(400, "invalid header name");
  bool expect_continue = HasToken(expect, "100-continue");
  if (!expect_continue && !expect.empty()) return refuse(417);
  if (chunked) {
    // The chunked coding wins, and the length is dropped.
    framing.kind = BodyFraming::Kind::kChunked;
    framing.close_after = lengths > 0;
    framing.length = 0;
  } else if (lengths > 0) {
    framing.kind = BodyFraming::Kind::kLength;
  }
  bool has_body = chunked || framing.length > 0;
  framing.expect_continue = expect_continue && has_body && !request.http10;
  // The library reads the framing headers as this reader does only when each is given once,
  // as plainly as it can be.
  bool plain_length = lengths <= 1 && (lengths == 0 || length == "0" || !length.starts_with('0'));
  bool plain_coding = codings == 0 || (codings == 1 && chunked && coding == "chunked");
  out.as_sent = lines_as_sent && plain_length && plain_coding && !framing.close_after;
}

LibraryHead ForLibrary(const HeadReading& reading) {
  // The names the library is not to read: every field of a name of which one has a value the
  // library would read otherwise, or a line too long for it.
  std::set<std::string> set_aside;
  for (const HeadField& f : reading.fields) {
    if (f.value.empty() || f.value.find('%') != std::string_view::npos ||
        f.name.size() + f.value.size() + 4 > kLibraryLineBytes)
      set_aside.insert(Lower(f.name));
  }
  LibraryHead out;
  std::string_view request_line =
      reading.library_line.empty() ? reading.request_line : std::string_view(reading.library_line);
  size_t size = request_line.size() + 64;
  for (const HeadField& f : reading.fields) size += f.name.size() + f.value.size() + 4;
  out.text.reserve(size);
  out.text.append(request_line).append("\r\n");
  for (const HeadField& f : reading.fields) {
    if (IsLengthName(f.name) || IsCodingName(f.name)) continue;
    if (!set_aside.empty() && set_aside.contains(Lower(f.name))) {
      out.set_aside.emplace_back(f.name, f.value);
      continue;
    }
    out.text.append(f.name).append(": ").append(f.value).append("\r\n");
  }
  switch (reading.framing.kind) {
    case BodyFraming::Kind::kNone:
      break;
    case BodyFraming::Kind::kLength:
      out.text.append("Content-Length: ")
          .append(std::to_string(reading.framing.length))
          .append("\r\n");
      break;
    case BodyFraming::Kind::kChunked:
      out.text.append("Transfer-Encoding: chunked\r\n");
      break;
  }
  out.text += "\r\n";
  return out;
}

void PutBack(const LibraryHead& head, httplib::Request& req) {
  for (const auto& [name, value] : head.set_aside) req.headers.emplace(name, value);
}

}  // namespace trelvix::devserver
