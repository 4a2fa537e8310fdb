#pragma once

// One accepted connection as the HTTP library reads and writes it: each request's head is read
// here, bounded in time and size as a real server bounds it (request_head.h), and its body no
// further than its framing says (request_body.h).

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/request_body.h"
#include "devserver/request_head.h"

namespace trelvix::devserver {

using Clock = std::chrono::steady_clock;

// One accepted connection, plain or TLS, with the library's read and write time limits, and
// for each request a deadline for its head and then one for its body. It lasts as long as the
// connection: what was read past one request is the start of the next.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, SSL* ssl, int read_ms, int write_ms)
      : sock_(sock), ssl_(ssl), read_ms_(read_ms), write_ms_(write_ms) {}

  enum class Head { kIn, kTooLarge, kGone };

  // Reads the next request's head, which must be in by `deadline` and within kHeadReadBytes
  // (kGone: it was not in time, or the peer went). Once it is in, it is read as Go's server
  // reads it (ReadRequestHead): refused (Refusal()), or read by the library as sent or as
  // ForLibrary rebuilds it, then its body, framed as Framing() says.
  Head ReadHead(Clock::time_point deadline, LibraryHead& head);

  // Reads until a whole head is in (HeadEnd), within `max_bytes` and by `deadline` if there
  // is one, and hands it to `head`; what came after it stays buffered for the body. The one
  // reader of heads: ReadHead's, and a refused connection's.
  Head ReadHeadBytes(std::optional<Clock::time_point> deadline, size_t max_bytes,
                     std::string_view& head);

  const BodyFraming& Framing() const { return framing_; }
  // The head is refused with this status (0: it is not), and Go's words after it, if any.
  int Refusal() const { return refusal_; }
  std::string_view RefusalReason() const { return refusal_reason_; }

  // The library has read the head: what it reads from here on is the body, and no more than
  // the body. The client's Expect is answered here (at the body's first read), never by the
  // library before the handler has decided. The library's reads of the head end where this
  // server's reader ended it; where the library stopped before that, MisreadHead() says so,
  // and the body is not read.
  void BeginBody(httplib::Request& req) {
    req.headers.erase("Expect");
    in_body_ = sent_ == lib_head_.size() && pos_ == head_in_buf_;
    misread_ = !in_body_;
  }
  bool MisreadHead() const { return misread_; }

  // Called just before the answer goes out: whether the connection can carry the next
  // request, decided here alone, and the answer's Connection header to say so. The handler
  // may have left the body unread; it is read and dropped now, as Go's server does after a
  // handler (a length with kMaxDrainBytes or more left closes at once; a chunked body is read
  // for up to kMaxDrainBytes of data), or the answer says the connection closes.
  void Settle(httplib::Response& res);
  // The answer reads the body itself, as Go's own answer to `OPTIONS *` reads it (through a
  // MaxBytesReader of `most` bytes): a client that expects 100 Continue gets it, and a body of
  // more than `most` bytes of data closes the connection.
  void ReadBodyWithin(uint64_t most) { read_within_ = most; }
  // Settle ran and found that the connection can go on.
  bool KeepAlive() const { return settled_ && keep_; }
  // The library read the request's body to its end: the client has nothing more to send.
  bool BodyRead() const { return in_body_ && BodyDone(); }

  // Reads from here on (the body) end at `deadline`; past it the library's answer is held
  // back, and Late() tells the server to answer itself.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  bool Late() const { return late_; }

  // Bytes are read ahead of what the library asked for.
  bool Buffered() const { return pos_ < len_; }

  bool is_readable() const override;

  // The connection has bytes to read, or gets them in time.
  bool SocketReadable() const;

  // Writable and the peer still there (a closed peer reads as end of stream).
  bool is_writable() const override;

  // The head first, as the library is to read it, then the body, buffered like the library's
  // own stream, whose line reader asks for one byte at a time.
  ssize_t read(char* ptr, size_t size) override;

  ssize_t ReadSome(char* ptr, size_t size);

  ssize_t write(const char* ptr, size_t size) override {
    if (late_) return -1;
    return Send(ptr, size);
  }

  // The server's own answer, written whole, a late request's included.
  bool WriteAll(std::string_view data);

  void get_remote_ip_and_port(std::string& ip, int& port) const override;

  void get_local_ip_and_port(std::string& ip, int& port) const override;

  socket_t socket() const override { return sock_; }

 private:
  void Frame();

  bool BodyDone() const;

  // What is left of the body, read and dropped within Go's bound: true when it ended.
  bool DropBody();

  // Up to `size` bytes, and at most `most`, from what was read ahead or else the socket.
  ssize_t FromBuffer(char* ptr, size_t size, uint64_t most);

  ssize_t Refill();

  ssize_t Send(const char* ptr, size_t size);

  int sock_;
  SSL* ssl_;
  int read_ms_, write_ms_;
  std::optional<Clock::time_point> deadline_;
  mutable bool late_ = false;
  std::string lib_head_;  // the head for the library, when it is not read from buf_ as sent
  size_t sent_ = 0;       // of lib_head_
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  // Where the head the library reads from buf_ ends (pos_ when it reads none of buf_): until
  // the body begins, its reads end there.
  size_t head_in_buf_ = 0;
  std::string big_;      // a head larger than buf_, while it comes in
  HeadReading reading_;  // kept for its memory
  BodyFraming framing_;
  bool keep_alive_ = false, http10_ = false, head_ = false;  // of the request, as read
  int refusal_ = 0;
  std::string_view refusal_reason_;  // a constant's
  bool misread_ = false;
  uint64_t left_ = 0;                    // of a body of known length
  std::optional<uint64_t> read_within_;  // ReadBodyWithin's
  ChunkedScanner chunked_;
  bool in_body_ = false;
  bool continue_sent_ = false;
  bool settled_ = false, keep_ = false;
};

}  // namespace trelvix::devserver
