#include "devserver/request_head.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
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
    if (line == "\r\n") break;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

size_t HeadEnd(std::string_view data, size_t from) {
  // The empty line follows the "\n" of the line before it.
  size_t at = data.find("\n\r\n", from >= 2 ? from - 2 : 0);
  return at == std::string_view::npos ? std::string_view::npos : at + 3;
}

LibraryHead ForLibrary(std::string_view head) {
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
