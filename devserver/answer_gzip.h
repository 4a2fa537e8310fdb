#pragma once

// Answers gzipped by the server itself, not by the HTTP library.

#include <cstddef>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace trelvix::devserver {

// The library would gzip every JSON answer itself, whatever its size and at its default level,
// which made a large list take ten times as long as sending it plain. The tracked server hides
// the client's Accept-Encoding from the library (it is kept under this name), and the router
// compresses with CompressLargeAnswer instead.
inline constexpr const char* kClientAcceptEncoding = "X-Devserver-Client-Accept-Encoding";

// Bodies from this size on are compressed, at a fast level, as the real API server does;
// below it compression costs more than the bytes it saves on any network.
inline constexpr size_t kCompressThreshold = 128 * 1024;

// Gzips a whole (not streamed) answer of at least kCompressThreshold bytes when the client
// accepts gzip.
void CompressLargeAnswer(const httplib::Request& req, httplib::Response& res);

// Moves the client's Accept-Encoding to kClientAcceptEncoding, out of the library's sight.
void HideAcceptEncoding(httplib::Request& req);

}  // namespace trelvix::devserver
