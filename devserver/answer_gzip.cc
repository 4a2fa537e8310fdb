/*
 * Lets the server decide on gzip itself, in two steps joined by a private request header.
 * HideAcceptEncoding moves the client's Accept-Encoding there, and CompressLargeAnswer later reads
 * it back to decide whether to replace the body. Whenever a condition is not met or compression
 * fails, the plain answer stays as it was.
 */
#include "devserver/answer_gzip.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace trelvix::devserver {
namespace {

// Accepts gzip unless it is given with q=0. Content codings are case-insensitive.
bool AcceptsGzip(const std::string& header) {
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(start, end - start);
    start = end + 1;
    item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
    std::transform(item.begin(), item.end(), item.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (item.starts_with("gzip") || item.starts_with("*")) {
      std::string rest = item.substr(item.starts_with("*") ? 1 : 4);
      // Skips longer names that merely begin with gzip; only a parameter may follow.
      if (!rest.empty() && rest[0] != ';') continue;
      size_t q = rest.find("q=");
      if (q == std::string::npos) return true;
      // For "gzip;q=0.5" this reads 0.5 and accepts; for "gzip;q=0" it refuses.
      return std::strtod(rest.c_str() + q + 2, nullptr) > 0;
    }
  }
  return false;
}

std::optional<std::string> Gzip(const std::string& in) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer. Level 1: the fast level.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // Room for the worst case, so that a single deflate call can finish the stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace

void HideAcceptEncoding(httplib::Request& req) {
  req.headers.erase(kClientAcceptEncoding);  // only ever set here
  auto it = req.headers.find("Accept-Encoding");
  if (it == req.headers.end()) return;
  // Moved out of the map first, because the erase below invalidates the iterator.
  std::string value = it->second;
  req.headers.erase("Accept-Encoding");
  req.headers.emplace(kClientAcceptEncoding, std::move(value));
}

void CompressLargeAnswer(const httplib::Request& req, httplib::Response& res) {
  if (res.body.size() < kCompressThreshold || res.has_header("Content-Encoding")) return;
  if (!AcceptsGzip(req.get_header_value(kClientAcceptEncoding))) return;
  // Sizes are passed to zlib as uInt; half the range leaves room for an output slightly larger
  // than its input.
  if (res.body.size() > UINT32_MAX / 2) return;  // beyond what one deflate call takes
  auto gz = Gzip(res.body);
  if (!gz) return;
  res.body = std::move(*gz);
  res.set_header("Content-Encoding", "gzip");
  // Tells caches that the answer depends on the request's Accept-Encoding.
  res.set_header("Vary", "Accept-Encoding");
}

}  // namespace trelvix::devserver
