#include "devserver/request_head.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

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

std::string_view NameOf(std::string_view line) {
  size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

bool SpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// A header line as the library reads one: only a line ending in CRLF, the value without the
// blanks around it and with its %XX escapes decoded (so a value reads the same whatever its
// length); none for a line without a colon or with an empty value.
bool ParseLikeLibrary(std::string_view line, std::pair<std::string, std::string>& header) {
  if (!line.ends_with("\r\n")) return false;
  line.remove_suffix(2);
  while (!line.empty() && SpaceOrTab(line.back())) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  size_t value = colon + 1;
  while (value < line.size() && SpaceOrTab(line[value])) ++value;
  if (value == line.size()) return false;
  header.first = std::string(line.substr(0, colon));
  header.second = httplib::detail::decode_url(std::string(line.substr(value)), false);
  return true;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && SpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && SpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view WithoutLineEnd(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Every line ending in CRLF, as the library reads a head.
std::string WithCrlf(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 64);
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
    out += head[i];
  }
  return out;
}

// The lines of `head` after the request line and before the empty one, each with its "\n".
std::vector<std::string_view> HeaderLines(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t start = head.find('\n');
  if (start == std::string_view::npos) return lines;
  ++start;
  while (start < head.size()) {
    size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size() - 1;
    std::string_view line = head.substr(start, end + 1 - start);
    start = end + 1;
    if (line == "\r\n" || line == "\n") break;
    lines.push_back(line);
  }
  return lines;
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

bool HasBareLineFeed(std::string_view head) {
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    if (at == 0 || head[at - 1] != '\r') return true;
  }
  return false;
}

BodyFraming FramingOf(std::string_view head) {
  std::vector<std::string_view> lengths, codings;
  bool expect_continue = false;
  for (std::string_view line : HeaderLines(head)) {
    line = WithoutLineEnd(line);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the library skips it too
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trimmed(line.substr(colon + 1));
    if (SameLetters(name, "content-length")) {
      lengths.push_back(value);
    } else if (SameLetters(name, "transfer-encoding")) {
      codings.push_back(value);
    } else if (SameLetters(name, "expect")) {
      // A list of tokens, as Go reads it.
      for (size_t start = 0; start <= value.size();) {
        size_t comma = std::min(value.find(',', start), value.size());
        if (SameLetters(Trimmed(value.substr(start, comma - start)), "100-continue"))
          expect_continue = true;
        start = comma + 1;
      }
    }
  }
  BodyFraming out;
  if (!codings.empty()) {
    // Only one coding, and only chunked, as Go's server takes it: every other one leaves
    // where the body ends open to two readings.
    if (codings.size() != 1 || !SameLetters(codings[0], "chunked")) {
      out.refusal = 501;
    } else if (!lengths.empty()) {
      out.refusal = 400;
    } else {
      out.kind = BodyFraming::Kind::kChunked;
    }
  } else if (!lengths.empty()) {
    for (std::string_view l : lengths) {
      if (l != lengths[0]) out.refusal = 400;
    }
    // Digits only, below 2^63, as Go parses it (the library would read "5x" as 5).
    uint64_t n = 0;
    if (lengths[0].empty()) out.refusal = 400;
    for (char c : lengths[0]) {
      if (c < '0' || c > '9' || n > (uint64_t{INT64_MAX} - static_cast<uint64_t>(c - '0')) / 10) {
        out.refusal = 400;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    out.kind = BodyFraming::Kind::kLength;
    out.length = n;
  }
  if (out.refusal != 0) return BodyFraming{.refusal = out.refusal};
  std::string_view request_line = WithoutLineEnd(head.substr(0, head.find('\n') + 1));
  bool has_body = out.kind == BodyFraming::Kind::kChunked || out.length > 0;
  out.expect_continue = expect_continue && has_body && !request_line.ends_with(" HTTP/1.0");
  return out;
}

LibraryHead ForLibrary(std::string_view sent) {
  std::string crlf;
  if (HasBareLineFeed(sent)) crlf = WithCrlf(sent);
  std::string_view head = crlf.empty() ? sent : std::string_view(crlf);
  std::vector<std::string_view> lines = HeaderLines(head);
  std::set<std::string> long_names;
  for (std::string_view line : lines) {
    if (line.size() > kLibraryLineBytes) long_names.insert(Lower(NameOf(line)));
  }
  LibraryHead out;
  if (long_names.empty()) {
    out.text = head;
    return out;
  }
  out.text = head.substr(0, head.find('\n') + 1);
  for (std::string_view line : lines) {
    if (!long_names.contains(Lower(NameOf(line)))) {
      out.text += line;
      continue;
    }
    std::pair<std::string, std::string> header;
    if (ParseLikeLibrary(line, header)) out.set_aside.push_back(std::move(header));
  }
  out.text += "\r\n";
  return out;
}

void PutBack(const LibraryHead& head, httplib::Request& req) {
  for (const auto& [name, value] : head.set_aside) req.headers.emplace(name, value);
}

}  // namespace trelvix::devserver
