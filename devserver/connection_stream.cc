#include "devserver/connection_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "devserver/socket_poll.h"

namespace trelvix::devserver {
namespace {

void Address(const sockaddr_storage& a, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  ip = buf;
}

// The time as an answer's Date gives it (RFC 9110's IMF-fixdate), made once a second on each
// thread.
const char* HttpDate() {
  thread_local time_t made = 0;
  thread_local char date[32] = {};
  time_t now = ::time(nullptr);
  if (now != made) {
    tm parts{};
    ::gmtime_r(&now, &parts);
    ::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    made = now;
  }
  return date;
}

}  // namespace

ConnectionStream::Head ConnectionStream::ReadHeadBytes(std::optional<Clock::time_point> deadline,
                                                       size_t max_bytes, std::string_view& head) {
  deadline_ = deadline;
  late_ = false;
  // What was read ahead starts the head.
  if (pos_ > 0) {
    std::memmove(buf_, buf_ + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
  }
  head_in_buf_ = 0;
  // Most heads fit the stream's own buffer, where the library can read them as they came,
  // with no allocation.
  size_t end = HeadEnd(std::string_view(buf_, len_));
  while (end == std::string::npos && len_ < std::min(sizeof buf_, max_bytes)) {
    ssize_t n = ReadSome(buf_ + len_, std::min(sizeof buf_, max_bytes) - len_);
    if (n <= 0) return Head::kGone;
    size_t had = len_;
    len_ += static_cast<size_t>(n);
    end = HeadEnd(std::string_view(buf_, len_), had);
  }
  if (end != std::string::npos) {
    head = std::string_view(buf_, end);
    return Head::kIn;
  }
  big_.assign(buf_, len_);
  len_ = 0;
  while (end == std::string::npos) {
    if (big_.size() >= max_bytes) return Head::kTooLarge;
    size_t had = big_.size();
    // Never past the bound: what a client sends beyond it is not kept. No read is larger
    // than buf_, so what follows the head fits it.
    big_.resize(std::min(had + sizeof buf_, max_bytes));
    ssize_t n = ReadSome(big_.data() + had, big_.size() - had);
    if (n <= 0) return Head::kGone;
    big_.resize(had + static_cast<size_t>(n));
    end = HeadEnd(big_, had);
  }
  len_ = big_.size() - end;
  std::memcpy(buf_, big_.data() + end, len_);
  big_.resize(end);
  head = big_;
  return Head::kIn;
}

ConnectionStream::Head ConnectionStream::ReadHead(Clock::time_point deadline, LibraryHead& head) {
  in_body_ = misread_ = false;
  settled_ = keep_ = continue_sent_ = false;
  read_within_.reset();
  std::string().swap(lib_head_);  // left only where the connection then closed
  sent_ = 0;
  std::string_view sent;
  if (Head got = ReadHeadBytes(deadline, kHeadReadBytes, sent); got != Head::kIn) return got;
  bool in_buf = sent.data() == buf_;
  ReadRequestHead(sent, reading_);
  Frame();
  if (refusal_ == 0 && !reading_.as_sent) {
    head = ForLibrary(reading_);
    lib_head_ = std::move(head.text);
  } else if (refusal_ == 0 && !in_buf) {
    lib_head_ = std::move(big_);
  }
  // The library reads the head from buf_ only where it fits there and is read as sent, and
  // never past its end.
  head_in_buf_ = in_buf ? sent.size() : 0;
  pos_ = in_buf && refusal_ == 0 && reading_.as_sent ? 0 : head_in_buf_;
  std::string().swap(big_);  // a head may be large: its memory goes now
  return Head::kIn;
}

void ConnectionStream::Settle(httplib::Response& res) {
  settled_ = true;
  // The one decision whether the connection goes on: Go's reading of the request's
  // Connection header, or `close` where the library (at a stop) or a handler answers it. The
  // library's own reading of the header (the whole value, as it is) is not used, and what it
  // wrote for it is replaced.
  bool told_close = res.get_header_value("Connection") == "close";
  // An HTTP/1.0 client finds the end of an answer of known length only.
  bool delimited = !http10_ || res.has_header("Content-Length") || head_ || res.status == 204 ||
                   res.status == 304;
  keep_ =
      keep_alive_ && delimited && !told_close && !framing_.close_after && in_body_ && DropBody();
  res.headers.erase("Connection");
  res.headers.erase("Keep-Alive");
  res.set_header("Date", HttpDate());
  if (keep_) {
    if (http10_) res.set_header("Connection", "keep-alive");
  } else if (!http10_) {
    res.set_header("Connection", "close");  // Go's answer to HTTP/1.0 closes without saying so
  }
}

bool ConnectionStream::is_readable() const {
  if (!in_body_) return sent_ < lib_head_.size() || pos_ < head_in_buf_;
  return pos_ < len_ || SocketReadable();
}

bool ConnectionStream::SocketReadable() const {
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  int wait_ms = read_ms_;
  if (deadline_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) {
      late_ = true;
      return false;
    }
    wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left.count()));
  }
  if (PollFor(sock_, POLLIN, wait_ms) > 0) return true;
  late_ = deadline_ && Clock::now() >= *deadline_;
  return false;
}

bool ConnectionStream::is_writable() const {
  if (PollFor(sock_, POLLOUT, write_ms_) <= 0) return false;
  if (PollFor(sock_, POLLIN, 0) <= 0) return true;
  char c;
  ssize_t n = ::recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (!in_body_) {
    // The head, and not a byte past it: a library that reads on finds the end of the stream.
    if (sent_ < lib_head_.size()) {
      size_t n = std::min(size, lib_head_.size() - sent_);
      std::memcpy(ptr, lib_head_.data() + sent_, n);
      sent_ += n;
      if (sent_ == lib_head_.size()) {  // a head may be large: its memory goes now
        std::string().swap(lib_head_);
        sent_ = 0;
      }
      return static_cast<ssize_t>(n);
    }
    return FromBuffer(ptr, size, head_in_buf_ - pos_);
  }
  if (BodyDone()) return 0;
  if (framing_.expect_continue && !continue_sent_) {
    continue_sent_ = true;
    if (!WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return -1;
  }
  if (framing_.kind == BodyFraming::Kind::kLength) {
    ssize_t n = FromBuffer(ptr, size, left_);
    if (n > 0) left_ -= static_cast<uint64_t>(n);
    return n;
  }
  while (true) {
    if (pos_ == len_) {
      ssize_t r = Refill();
      if (r <= 0) return r;
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    // The library refuses trailers: it reads the body as if it had none.
    size_t kept = 0;
    pos_ += chunked_.FeedWithoutTrailers(ptr, n, kept);
    if (chunked_.Failed()) return -1;
    if (kept > 0) return static_cast<ssize_t>(kept);
  }
}

ssize_t ConnectionStream::ReadSome(char* ptr, size_t size) {
  if (ssl_ != nullptr) {
    while (true) {
      if (!SocketReadable()) return -1;
      int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
      if (n > 0) return n;
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e != SSL_ERROR_WANT_READ) return -1;
    }
  }
  if (!SocketReadable()) return -1;
  ssize_t n;
  do {
    n = ::recv(sock_, ptr, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool ConnectionStream::WriteAll(std::string_view data) {
  for (size_t sent = 0; sent < data.size();) {
    ssize_t n = Send(data.data() + sent, data.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) Address(a, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) Address(a, ip, port);
}

void ConnectionStream::Frame() {
  refusal_ = reading_.refusal;
  refusal_reason_ = reading_.reason;
  framing_ = reading_.framing;
  keep_alive_ = reading_.keep_alive;
  http10_ = reading_.http10;
  head_ = reading_.head;
  left_ = framing_.kind == BodyFraming::Kind::kLength ? framing_.length : 0;
  chunked_ = ChunkedScanner();
}

bool ConnectionStream::BodyDone() const {
  switch (framing_.kind) {
    case BodyFraming::Kind::kNone:
      return true;
    case BodyFraming::Kind::kLength:
      return left_ == 0;
    case BodyFraming::Kind::kChunked:
      return chunked_.Done();
  }
  return true;
}

bool ConnectionStream::DropBody() {
  if (BodyDone()) return true;
  // Sending 100 now would ask for a body that nothing reads; the client may send it yet,
  // so nothing after it can be told from it.
  if (late_ || (framing_.expect_continue && !continue_sent_ && !read_within_)) return false;
  // The most data that may be left, as Go's server bounds it: after a handler, less than
  // kMaxDrainBytes of a length (what is left is known), and kMaxDrainBytes of chunked data
  // (it copies one byte more, and closes if that came).
  bool length = framing_.kind == BodyFraming::Kind::kLength;
  uint64_t most = read_within_ ? *read_within_ : length ? kMaxDrainBytes - 1 : kMaxDrainBytes;
  // After a handler, Go gives up at once on a length with more left; an answer that reads the
  // body reads it (a 100 Continue first) until it has more.
  if (length && left_ > most && !read_within_) return false;
  // Chunked data is counted without its framing.
  uint64_t start = length ? left_ : chunked_.DataBytes();
  char scratch[4096];
  while (!BodyDone()) {
    if (read(scratch, sizeof scratch) <= 0) return false;
    if ((length ? start - left_ : chunked_.DataBytes() - start) > most) return false;
  }
  return true;
}

ssize_t ConnectionStream::FromBuffer(char* ptr, size_t size, uint64_t most) {
  if (most == 0) return 0;
  if (pos_ == len_) {
    ssize_t n = Refill();
    if (n <= 0) return n;
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(std::min(size, len_ - pos_), most));
  std::memcpy(ptr, buf_ + pos_, n);
  pos_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::Refill() {
  ssize_t n = ReadSome(buf_, sizeof buf_);
  if (n <= 0) return n;
  pos_ = 0;
  len_ = static_cast<size_t>(n);
  return n;
}

ssize_t ConnectionStream::Send(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  if (ssl_ != nullptr) {
    while (true) {
      int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT32_MAX)));
      if (n > 0) return n;
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) return -1;
      if (PollFor(sock_, POLLOUT, write_ms_) <= 0) return -1;
    }
  }
  ssize_t n;
  do {
    n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace trelvix::devserver
