#include "devserver/request_head.h"

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <set>

namespace trelvix::devserver {
namespace {

// The library refuses a header line over 8 KiB (CPPHTTPLIB_HEADER_MAX_LENGTH, compiled into
// it); lines over half of that are kept from it.
constexpr size_t kLibraryLineBytes = 4096;

bool SpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// What a byte may be: in a token (RFC 9110), as Go's validHeaderFieldByte takes one; in a
// header value, as Go's validHeaderValueByte (a tab, visible ASCII, a space and obs-text, no
// other control character: CR, LF, NUL and DEL among them).
enum : uint8_t { kToken = 1, kValue = 2 };
constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    if (c == '\t' || (c >= 0x20 && c != 0x7f)) classes[c] |= kValue;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      classes[c] |= kToken;
  }
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) classes[static_cast<uint8_t>(c)] |= kToken;
  return classes;
}();

bool TokenByte(char c) { return kByteClasses[static_cast<uint8_t>(c)] & kToken; }
bool ValueByte(char c) { return kByteClasses[static_cast<uint8_t>(c)] & kValue; }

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

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && SpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && SpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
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
  bool Continues() const { return pos_ < head_.size() && SpaceOrTab(head_[pos_]); }

 private:
  std::string_view head_;
  size_t pos_ = 0;
};

// One header field, as Go's textproto reads it.
struct Field {
  std::string_view name;
  std::string_view value;  // without the blanks around it; folded lines joined by a space
  bool as_sent = false;    // its line is "Name: value" CR LF, which the library reads so
};

struct RequestLine {
  int refusal = 0;
  bool http10 = false;
  bool crlf = false;
};

// "METHOD target HTTP/x.y", as Go's readRequest and ParseHTTPVersion take it.
RequestLine ReadRequestLine(std::string_view line, bool crlf) {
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
  int major = 0, minor = 0;
  if (proto.size() != 8 || !proto.starts_with("HTTP/") || proto[6] != '.' ||
      !std::isdigit(static_cast<unsigned char>(proto[5])) ||
      !std::isdigit(static_cast<unsigned char>(proto[7])))
    return {.refusal = 400};
  major = proto[5] - '0';
  minor = proto[7] - '0';
  if (major != 1) return {.refusal = 505};
  out.http10 = minor == 0;
  return out;
}

// Calls fn(const Field&) for each header field of `head`, in order, after the request line
// (read into `request`). 0, or 400 for a line Go's reader refuses; `bad_name` is set for a
// name holding a space, which that reader takes and Go's server then refuses.
template <class Fn>
int ForEachField(std::string_view head, RequestLine& request, bool& bad_name, Fn&& fn) {
  Lines lines(head);
  std::string_view line;
  bool crlf = false;
  if (!lines.Next(line, crlf)) return 400;
  request = ReadRequestLine(line, crlf);
  if (request.refusal == 400) return 400;
  // The first header line cannot start with a blank: there is nothing for it to continue.
  if (lines.Continues()) return 400;
  std::string folded;
  while (lines.Next(line, crlf) && !line.empty()) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return 400;
    std::string_view kv = Trimmed(line);
    bool as_sent = crlf && kv.size() == line.size() && line.size() + 2 <= kLibraryLineBytes;
    if (lines.Continues()) {
      folded.assign(kv);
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
    as_sent = as_sent && value.size() >= 2 && value[0] == ' ' && !SpaceOrTab(value[1]);
    while (!value.empty() && SpaceOrTab(value.front())) value.remove_prefix(1);
    // The library decodes %XX in a value, and drops a field whose value is empty.
    as_sent = as_sent && value.find('%') == std::string_view::npos;
    fn(Field{.name = name, .value = value, .as_sent = as_sent});
  }
  return 0;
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

bool IsLengthName(std::string_view name) { return SameLetters(name, "content-length"); }
bool IsCodingName(std::string_view name) { return SameLetters(name, "transfer-encoding"); }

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
  RequestLine request;
  bool bad_name = false, expect_continue = false;
  // Copied: a folded value lives only until the next field is read.
  std::string length, coding;
  size_t lengths = 0, codings = 0;
  bool lengths_differ = false;
  bool lines_as_sent = true;
  int refusal = ForEachField(head, request, bad_name, [&](const Field& f) {
    lines_as_sent = lines_as_sent && f.as_sent;
    if (IsLengthName(f.name)) {
      std::string_view v = Trimmed(f.value);
      if (lengths++ == 0) {
        length = v;
      } else if (v != length) {
        lengths_differ = true;
      }
    } else if (IsCodingName(f.name)) {
      if (codings++ == 0) coding = f.value;
    } else if (SameLetters(f.name, "expect")) {
      // A list of tokens, as Go reads it.
      std::string_view value = f.value;
      for (size_t start = 0; start <= value.size();) {
        size_t comma = std::min(value.find(',', start), value.size());
        if (SameLetters(Trimmed(value.substr(start, comma - start)), "100-continue"))
          expect_continue = true;
        start = comma + 1;
      }
    }
  });
  if (refusal != 0) return {.refusal = refusal};
  // The order of Go's checks: the transfer coding, then the length, then the version, then
  // the names.
  BodyFraming& framing = out.framing;
  // HTTP/1.0 has no transfer codings: Go ignores the header and frames by the length.
  bool chunked = false;
  if (codings > 0 && !request.http10) {
    // Only one coding, and only chunked, as Go's server takes it: every other one leaves
    // where the body ends open to two readings.
    if (codings != 1 || !SameLetters(coding, "chunked")) return {.refusal = 501};
    chunked = true;
  }
  if (lengths > 0) {
    if (lengths_differ || !ParseLength(length, framing.length)) return {.refusal = 400};
  }
  if (request.refusal != 0)
    return {.refusal = request.refusal, .reason = "unsupported protocol version"};
  if (bad_name) return {.refusal = 400, .reason = "invalid header name"};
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
  out.as_sent =
      lines_as_sent && request.crlf && plain_length && plain_coding && !framing.close_after;
  return out;
}

LibraryHead ForLibrary(std::string_view head, const BodyFraming& framing) {
  // The names the library is not to read: every field of a name of which one has a value the
  // library would read otherwise, or a line too long for it.
  std::set<std::string> set_aside;
  RequestLine request;
  bool bad_name = false;
  ForEachField(head, request, bad_name, [&](const Field& f) {
    if (f.value.empty() || f.value.find('%') != std::string_view::npos ||
        f.name.size() + f.value.size() + 4 > kLibraryLineBytes)
      set_aside.insert(Lower(f.name));
  });
  LibraryHead out;
  std::string_view request_line = head.substr(0, head.find('\n'));
  if (request_line.ends_with('\r')) request_line.remove_suffix(1);
  out.text.reserve(head.size() + 64);
  out.text.append(request_line).append("\r\n");
  ForEachField(head, request, bad_name, [&](const Field& f) {
    if (IsLengthName(f.name) || IsCodingName(f.name)) return;
    if (!set_aside.empty() && set_aside.contains(Lower(f.name))) {
      out.set_aside.emplace_back(f.name, f.value);
      return;
    }
    out.text.append(f.name).append(": ").append(f.value).append("\r\n");
  });
  switch (framing.kind) {
    case BodyFraming::Kind::kNone:
      break;
    case BodyFraming::Kind::kLength:
      out.text.append("Content-Length: ").append(std::to_string(framing.length)).append("\r\n");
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
