#include "devserver/connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <optional>
#include <string>
#include <thread>

#include "devserver/api_status.h"
#include "devserver/object_meta.h"
#include "devserver/query.h"
#include "devserver/request_body.h"
#include "devserver/request_head.h"
#include "devserver/say.h"

namespace trelvix::devserver {

void ConnectionSet::SetLimit(size_t max_connections) {
  rlimit files{};
  int ceiling = INT_MAX;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    ceiling = static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX)) - kSpareDescriptors;
  }
  std::lock_guard lock(mu_);
  limit_ = max_connections;
  descriptor_ceiling_ = ceiling;
}

size_t ConnectionSet::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

Admission ConnectionSet::Add(int sock) {
  std::lock_guard lock(mu_);
  if (stopping_) return Admission::kStopping;
  // A new socket takes the lowest free number: from the ceiling on, all below are taken.
  if (socks_.size() >= limit_ || sock >= descriptor_ceiling_) {
    refusing_.insert(sock);
    return Admission::kBusy;
  }
  socks_.insert(sock);
  return Admission::kServe;
}

bool ConnectionSet::Refused(size_t& refused, size_t& open) {
  std::lock_guard lock(mu_);
  ++refused_;
  auto now = std::chrono::steady_clock::now();
  if (logged_ != std::chrono::steady_clock::time_point{} &&
      now - logged_ < std::chrono::seconds(10))
    return false;
  logged_ = now;
  refused = refused_;
  refused_ = 0;
  open = socks_.size();
  return true;
}

void ConnectionSet::Remove(int sock) {
  std::lock_guard lock(mu_);
  socks_.erase(sock);
  refusing_.erase(sock);
}

bool ConnectionSet::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

void ConnectionSet::Shutdown() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  // Under the lock: a tracked socket is not closed (and its number not reused) before Remove.
  for (int s : socks_) ::shutdown(s, SHUT_RDWR);
  for (int s : refusing_) ::shutdown(s, SHUT_RDWR);
}

void ConnectionSet::Reset() {
  std::lock_guard lock(mu_);
  stopping_ = false;
}

namespace {

int Millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

int PollFor(int sock, short events, int timeout_ms) {
  pollfd p{.fd = sock, .events = events, .revents = 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r;
}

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

using Clock = std::chrono::steady_clock;

// One accepted connection, plain or TLS, with the library's read and write time limits, and
// for each request a deadline for its head and then one for its body. It lasts as long as the
// connection: what was read past one request is the start of the next.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, SSL* ssl, int read_ms, int write_ms)
      : sock_(sock), ssl_(ssl), read_ms_(read_ms), write_ms_(write_ms) {}

  enum class Head { kIn, kTooLarge, kGone };

  // Reads the next request's head, which must be in by `deadline` and within kMaxHeaderBytes
  // (kGone: it was not in time, or the peer went). Once it is in, the library reads it as
  // ForLibrary gives it, then its body, framed as Framing() says.
  Head ReadHead(Clock::time_point deadline, LibraryHead& head) {
    deadline_ = deadline;
    late_ = false;
    in_body_ = false;
    settled_ = keep_ = continue_sent_ = false;
    std::string().swap(lib_head_);  // left only where the connection then closed
    sent_ = 0;
    // What was read ahead starts the head.
    if (pos_ > 0) {
      std::memmove(buf_, buf_ + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    // Most heads fit the stream's own buffer, where the library reads them as they came: no
    // line of theirs is too long for it, and they cost no allocation.
    size_t end = HeadEnd(std::string_view(buf_, len_));
    while (end == std::string::npos && len_ < sizeof buf_) {
      ssize_t n = ReadSome(buf_ + len_, sizeof buf_ - len_);
      if (n <= 0) return Head::kGone;
      size_t had = len_;
      len_ += static_cast<size_t>(n);
      end = HeadEnd(std::string_view(buf_, len_), had);
    }
    if (end != std::string::npos) {
      std::string_view sent(buf_, end);
      Frame(FramingOf(sent));
      if (HasBareLineFeed(sent)) {
        head = ForLibrary(sent);
        lib_head_ = std::move(head.text);
        pos_ = end;
      } else {
        head_in_buf_ = end;
      }
      return Head::kIn;
    }
    std::string in(buf_, len_);
    len_ = 0;
    while (end == std::string::npos) {
      if (in.size() == kMaxHeaderBytes) return Head::kTooLarge;
      size_t had = in.size();
      // Never past the bound: what a client sends beyond it is not kept.
      in.resize(std::min(had + sizeof buf_, kMaxHeaderBytes));
      ssize_t n = ReadSome(in.data() + had, in.size() - had);
      if (n <= 0) return Head::kGone;
      in.resize(had + static_cast<size_t>(n));
      end = HeadEnd(in, had);
    }
    std::string_view sent = std::string_view(in).substr(0, end);
    Frame(FramingOf(sent));
    head = ForLibrary(sent);
    lib_head_ = std::move(head.text);
    // Past the head is at most the last read, which fits the buffer.
    len_ = in.size() - end;
    std::memcpy(buf_, in.data() + end, len_);
    return Head::kIn;
  }

  const BodyFraming& Framing() const { return framing_; }

  // The library has read the head: what it reads from here on is the body, and no more than
  // the body. The client's Expect is answered here (at the body's first read), never by the
  // library before the handler has decided.
  void BeginBody(httplib::Request& req) {
    req.headers.erase("Expect");
    // The library read every byte of the head, and none past it.
    in_body_ = lib_head_.empty() && (head_in_buf_ == 0 || pos_ == head_in_buf_);
  }

  // Called just before the answer goes out: whether the connection can carry the next
  // request. The handler may have left the body unread; it is read and dropped now, up to
  // kMaxDrainBytes, as Go's server does, or the answer says the connection closes.
  void Settle(httplib::Response& res) {
    settled_ = true;
    keep_ = res.get_header_value("Connection") != "close" && in_body_ && DropBody();
    if (keep_) return;
    res.set_header("Connection", "close");
    res.headers.erase("Keep-Alive");
  }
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

  bool is_readable() const override {
    return sent_ < lib_head_.size() || pos_ < len_ || SocketReadable();
  }

  // The connection has bytes to read, or gets them in time.
  bool SocketReadable() const {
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

  // Writable and the peer still there (a closed peer reads as end of stream).
  bool is_writable() const override {
    if (PollFor(sock_, POLLOUT, write_ms_) <= 0) return false;
    if (PollFor(sock_, POLLIN, 0) <= 0) return true;
    char c;
    ssize_t n = ::recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  // The head first, as the library is to read it, then the body, buffered like the library's
  // own stream, whose line reader asks for one byte at a time.
  ssize_t read(char* ptr, size_t size) override {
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
    if (!in_body_) return FromBuffer(ptr, size, size);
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
    if (pos_ == len_) {
      ssize_t r = Refill();
      if (r <= 0) return r;
    }
    size_t n = chunked_.Feed(buf_ + pos_, std::min(size, len_ - pos_));
    if (chunked_.Failed()) return -1;
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t ReadSome(char* ptr, size_t size) {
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

  ssize_t write(const char* ptr, size_t size) override {
    if (late_) return -1;
    return Send(ptr, size);
  }

  // The server's own answer, written whole, a late request's included.
  bool WriteAll(std::string_view data) {
    for (size_t sent = 0; sent < data.size();) {
      ssize_t n = Send(data.data() + sent, data.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) Address(a, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) Address(a, ip, port);
  }

  socket_t socket() const override { return sock_; }

 private:
  void Frame(const BodyFraming& framing) {
    framing_ = framing;
    left_ = framing.kind == BodyFraming::Kind::kLength ? framing.length : 0;
    chunked_ = ChunkedScanner();
    // The head read from the buffer itself ends here; one the library reads as ForLibrary
    // gave it ends with lib_head_.
    head_in_buf_ = 0;
  }

  bool BodyDone() const {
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

  // What is left of the body, read and dropped within kMaxDrainBytes: true when it ended.
  bool DropBody() {
    if (BodyDone()) return true;
    // Sending 100 now would ask for a body that nothing reads; the client may send it yet,
    // so nothing after it can be told from it.
    if (late_ || (framing_.expect_continue && !continue_sent_)) return false;
    if (framing_.kind == BodyFraming::Kind::kLength && left_ > kMaxDrainBytes) return false;
    char scratch[4096];
    for (size_t dropped = 0; !BodyDone();) {
      ssize_t n = read(scratch, sizeof scratch);
      if (n <= 0) return false;
      dropped += static_cast<size_t>(n);
      if (dropped > kMaxDrainBytes) return false;
    }
    return true;
  }

  // Up to `size` bytes, and at most `most`, from what was read ahead or else the socket.
  ssize_t FromBuffer(char* ptr, size_t size, uint64_t most) {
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

  ssize_t Refill() {
    ssize_t n = ReadSome(buf_, sizeof buf_);
    if (n <= 0) return n;
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return n;
  }

  ssize_t Send(const char* ptr, size_t size) {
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

  int sock_;
  SSL* ssl_;
  int read_ms_, write_ms_;
  std::optional<Clock::time_point> deadline_;
  mutable bool late_ = false;
  std::string lib_head_;  // the head for the library, when it is not read from buf_ as sent
  size_t sent_ = 0;       // of lib_head_
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  size_t head_in_buf_ = 0;  // where a head the library reads from buf_ ends
  BodyFraming framing_;
  uint64_t left_ = 0;  // of a body of known length
  ChunkedScanner chunked_;
  bool in_body_ = false;
  bool continue_sent_ = false;
  bool settled_ = false, keep_ = false;
};

void HideAcceptEncoding(httplib::Request& req) {
  req.headers.erase(kClientAcceptEncoding);  // only ever set here
  auto it = req.headers.find("Accept-Encoding");
  if (it == req.headers.end()) return;
  std::string value = it->second;
  req.headers.erase("Accept-Encoding");
  req.headers.emplace(kClientAcceptEncoding, std::move(value));
}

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
      if (!rest.empty() && rest[0] != ';') continue;
      size_t q = rest.find("q=");
      if (q == std::string::npos) return true;
      return std::strtod(rest.c_str() + q + 2, nullptr) > 0;
    }
  }
  return false;
}

std::optional<std::string> Gzip(const std::string& in) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer. Level 1: the fast level.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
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

// A connection's thread needs far less stack than the default (8 MiB, from `ulimit -s`),
// which 2,000 idle connections made 16 GB of address space. Its deepest use, a JSON patch
// that adds, copies and tests values nested as deep as a body may be, takes 0.9 MiB; with
// ASan, whose frames are larger and whose build is not optimised, 3.5 MiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kConnectionStackBytes = 12 << 20;
#else
constexpr size_t kConnectionStackBytes = 4 << 20;
#endif

// The plain-HTTP connection the thread is serving, for WriteOnServedConnection.
struct ServedConnection {
  int sock = -1;
  int write_ms = 0;
};
thread_local ServedConnection served;

class Serving {
 public:
  Serving(int sock, int write_ms) { served = {.sock = sock, .write_ms = write_ms}; }
  ~Serving() { served = {}; }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
};

// Runs each accepted connection on a thread of its own, so that a connection held open (a
// watch, an idle keep-alive) never keeps another waiting for a worker. A thread that ends
// joins those that ended before it; shutdown joins them all.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  ThreadPerConnection() {
    pthread_attr_init(&attr_);
    pthread_attr_setstacksize(&attr_, kConnectionStackBytes);
  }
  ~ThreadPerConnection() override { pthread_attr_destroy(&attr_); }

  void enqueue(std::function<void()> fn) override {
    JoinFinished();
    auto task = std::make_unique<Task>(Task{.fn = std::move(fn), .queue = this});
    {
      std::lock_guard lock(mu_);
      task->self = running_.emplace(running_.end());
      // The thread finds itself in running_ only under the lock, so after this is done.
      if (pthread_create(&*task->self, &attr_, Run, task.get()) == 0) {
        task.release();
        return;
      }
      running_.erase(task->self);
    }
    // No thread to be had: the connection is answered 429 here, without waiting on it.
    no_thread_ = true;
    task->fn();
    no_thread_ = false;
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    while (true) {
      std::list<pthread_t> done;
      done.swap(finished_);
      bool last = running_.empty();
      lock.unlock();
      for (pthread_t t : done) pthread_join(t, nullptr);
      if (last) return;
      lock.lock();
      ended_.wait(lock, [this] { return !finished_.empty() || running_.empty(); });
    }
  }

  // Set on the accepting thread while it answers a connection it found no thread for.
  static thread_local bool no_thread_;

 private:
  struct Task {
    std::function<void()> fn;
    ThreadPerConnection* queue;
    std::list<pthread_t>::iterator self;
  };

  static void* Run(void* arg) {
    std::unique_ptr<Task> task(static_cast<Task*>(arg));
    task->fn();
    ThreadPerConnection& q = *task->queue;
    q.JoinFinished();  // so that ended threads do not wait for the next connection
    std::lock_guard lock(q.mu_);
    q.finished_.splice(q.finished_.end(), q.running_, task->self);
    q.ended_.notify_all();
    return nullptr;
  }

  void JoinFinished() {
    std::list<pthread_t> done;
    {
      std::lock_guard lock(mu_);
      done.swap(finished_);
    }
    for (pthread_t t : done) pthread_join(t, nullptr);
  }

  pthread_attr_t attr_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::list<pthread_t> running_, finished_;
};

thread_local bool ThreadPerConnection::no_thread_ = false;

std::string BusyAnswer() {
  std::string body =
      DumpJson(StatusBody(StatusOf(WithCode(429, "", /*retry_after_seconds=*/1)))) + "\n";
  return fmt::format(
      "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\n"
      "Retry-After: 1\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// What a real server answers a body that is not in within its request timeout.
std::string LateBodyAnswer() {
  std::string body =
      DumpJson(StatusBody(StatusOf(
          WithCode(504,
                   "Timeout: request did not complete within requested timeout - context deadline "
                   "exceeded")))) +
      "\n";
  return fmt::format(
      "HTTP/1.1 504 Gateway Timeout\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

// Go's server answers a head over its bound with these bytes.
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
    "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";

// Go's server refuses framing given two ways, or a transfer coding it does not know, so.
constexpr std::string_view kBadFraming =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";
constexpr std::string_view kUnknownCoding =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\nUnsupported transfer encoding";

// The stream the thread is serving a request on, for the library's last call before it
// answers (Settle).
thread_local ConnectionStream* settling_stream = nullptr;

class Settling {
 public:
  explicit Settling(ConnectionStream& stream) { settling_stream = &stream; }
  ~Settling() { settling_stream = nullptr; }
  Settling(const Settling&) = delete;
  Settling& operator=(const Settling&) = delete;
};

// Serves each accepted socket itself (the library's keep-alive loop, with the stop check and
// our own reading of each head), registered in `connections` until just before it is closed.
template <class Base>
class TrackedServer final : public Base {
 public:
  template <class... Args>
  TrackedServer(std::shared_ptr<ConnectionSet> connections, RequestBounds bounds, Args&&... args)
      : Base(std::forward<Args>(args)...), connections_(std::move(connections)), bounds_(bounds) {
    this->new_task_queue = [] { return new ThreadPerConnection(); };
    // The library's last call before an answer goes out, for every answer it writes.
    this->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (settling_stream != nullptr) settling_stream->Settle(res);
    });
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    if (ThreadPerConnection::no_thread_) {
      LogRefusal();
      if constexpr (!std::is_same_v<Base, httplib::SSLServer>) {
        ::send(sock, busy_.data(), busy_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    } else if (Admission a = connections_->Add(sock); a != Admission::kStopping) {
      bool serve = a == Admission::kServe;
      if constexpr (std::is_same_v<Base, httplib::SSLServer>) {
        ok = ServeTls(sock, serve);
      } else {
        Serving serving(sock, Millis(this->write_timeout_sec_, this->write_timeout_usec_));
        ok = serve ? Serve(sock, nullptr) : Refuse(sock, nullptr);
      }
      connections_->Remove(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  bool ServeTls(int sock, bool serve) {
    // OpenSSL writes with write(2): a peer gone away must not raise SIGPIPE in the process.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    bool ok = false;
    SSL* ssl = SSL_new(this->ssl_context());
    if (ssl != nullptr && SSL_set_fd(ssl, sock) == 1 && SSL_accept(ssl) == 1) {
      // Non-blocking from here on: a record sent a byte at a time must not hold SSL_read
      // past a head's deadline; the stream waits for the socket itself.
      ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
      ok = serve ? Serve(sock, ssl) : Refuse(sock, ssl);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    timespec zero{};
    while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
  }

  void LogRefusal() {
    size_t refused = 0, open = 0;
    if (!connections_->Refused(refused, open)) return;
    Say(stderr,
        "devserver: {} connection{} refused with 429: {} served, at most {} at once and none "
        "with fewer than {} file descriptors left\n",
        refused, refused == 1 ? "" : "s", open, connections_->Limit(), kSpareDescriptors);
  }

  // Writes the server's own answer and closes.
  static bool AnswerAndClose(ConnectionStream& stream, int sock, SSL* ssl,
                             std::string_view answer) {
    if (!stream.WriteAll(answer)) return false;
    Linger(sock, ssl);
    return true;
  }

  // Ends the writing side, then reads what else the client sends for a while, so that
  // closing does not reset the connection before the client reads the answer.
  static void Linger(int sock, SSL* ssl) {
    if (ssl != nullptr) SSL_shutdown(ssl);
    ::shutdown(sock, SHUT_WR);
    constexpr auto kDrain = std::chrono::seconds(1);
    auto until = Clock::now() + kDrain;
    char buf[4096];
    for (size_t drained = 0; drained < (1 << 20);) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || PollFor(sock, POLLIN, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(sock, buf, sizeof buf, 0);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }

  // Over the limit: 429 once the request's head is in (a client may not expect an answer
  // before it asked).
  bool Refuse(int sock, SSL* ssl) {
    LogRefusal();
    constexpr int kWaitMs = 1000;
    ConnectionStream stream(sock, ssl, kWaitMs, kWaitMs);
    std::string head;
    char buf[4096];
    while (HeadEnd(head) == std::string::npos) {
      if (head.size() > 64 * 1024) return false;
      ssize_t n = stream.ReadSome(buf, sizeof buf);
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    return AnswerAndClose(stream, sock, ssl, busy_);
  }

  // Waits for the next request of a kept-alive connection, at most the keep-alive timeout.
  // A stop shuts the socket down, which ends the wait: an idle connection never wakes before.
  bool WaitForRequest(const ConnectionStream& stream, int sock, SSL* ssl) {
    if (connections_->Stopping()) return false;
    if (stream.Buffered() || (ssl != nullptr && SSL_pending(ssl) > 0)) return true;
    return PollFor(sock, POLLIN, static_cast<int>(this->keep_alive_timeout_sec_ * 1000)) > 0;
  }

  bool Serve(int sock, SSL* ssl) {
    int read_ms = Millis(this->read_timeout_sec_, this->read_timeout_usec_);
    int write_ms = Millis(this->write_timeout_sec_, this->write_timeout_usec_);
    ConnectionStream stream(sock, ssl, read_ms, write_ms);
    Settling settling(stream);
    bool ok = false;
    for (size_t left = this->keep_alive_max_count_; left > 0 && WaitForRequest(stream, sock, ssl);
         --left) {
      // The request's first byte is in: its head has from now on, as on a real server.
      LibraryHead head;
      switch (stream.ReadHead(Clock::now() + bounds_.header_timeout, head)) {
        case ConnectionStream::Head::kGone:  // closed without an answer, as a real server does
          return ok;
        case ConnectionStream::Head::kTooLarge:
          AnswerAndClose(stream, sock, ssl, kHeadTooLarge);
          return false;
        case ConnectionStream::Head::kIn:
          break;
      }
      if (int refusal = stream.Framing().refusal; refusal != 0) {
        AnswerAndClose(stream, sock, ssl, refusal == 501 ? kUnknownCoding : kBadFraming);
        return false;
      }
      // A long-running request (a watch) reads nothing after its head.
      stream.SetDeadline(Clock::now() + bounds_.body_timeout);
      bool closed = false;
      ok = this->process_request(stream, left == 1 || connections_->Stopping(), closed,
                                 [ssl, &head, &stream](httplib::Request& req) {
                                   req.ssl = ssl;
                                   PutBack(head, req);
                                   HideAcceptEncoding(req);
                                   stream.BeginBody(req);
                                   // The library splits a pair at every `=` and keeps the
                                   // last piece: `labelSelector=app=web` read as "web".
                                   req.params = ParseQuery(QueryOf(req.target));
                                 });
      if (stream.Late()) {
        AnswerAndClose(stream, sock, ssl, late_body_);
        return false;
      }
      if (!ok) break;
      if (closed || !stream.KeepAlive()) {  // the answer said so
        // What is left of the body is dropped, so that the client reads the answer.
        if (!stream.BodyRead()) Linger(sock, ssl);
        break;
      }
    }
    return ok;
  }

  std::shared_ptr<ConnectionSet> connections_;
  const RequestBounds bounds_;
  const std::string busy_ = BusyAnswer();
  const std::string late_body_ = LateBodyAnswer();
};

}  // namespace

void CompressLargeAnswer(const httplib::Request& req, httplib::Response& res) {
  if (res.body.size() < kCompressThreshold || res.has_header("Content-Encoding")) return;
  if (!AcceptsGzip(req.get_header_value(kClientAcceptEncoding))) return;
  if (res.body.size() > UINT32_MAX / 2) return;  // beyond what one deflate call takes
  auto gz = Gzip(res.body);
  if (!gz) return;
  res.body = std::move(*gz);
  res.set_header("Content-Encoding", "gzip");
  res.set_header("Vary", "Accept-Encoding");
}

std::optional<bool> WriteOnServedConnection(std::span<iovec> parts) {
  if (served.sock < 0) return std::nullopt;
  size_t i = 0;
  while (true) {
    while (i < parts.size() && parts[i].iov_len == 0) i++;
    if (i == parts.size()) return true;
    msghdr msg{};
    msg.msg_iov = &parts[i];
    msg.msg_iovlen = std::min<size_t>(parts.size() - i, IOV_MAX);
    ssize_t n = ::sendmsg(served.sock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The library's own writes wait this long for the socket to take more.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        PollFor(served.sock, POLLOUT, served.write_ms) > 0)
      continue;
    if (n <= 0) return false;
    for (auto left = static_cast<size_t>(n); left > 0; i++) {
      size_t k = std::min(left, parts[i].iov_len);
      parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + k;
      parts[i].iov_len -= k;
      left -= k;
      if (parts[i].iov_len > 0) break;
    }
  }
}

std::unique_ptr<httplib::Server> MakeTrackedServer(const std::string& cert_pem,
                                                   const std::string& key_pem,
                                                   std::shared_ptr<ConnectionSet> connections,
                                                   RequestBounds bounds) {
  if (cert_pem.empty())
    return std::make_unique<TrackedServer<httplib::Server>>(connections, bounds);
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  std::unique_ptr<httplib::Server> server;
  if (cert != nullptr && key != nullptr) {
    server = std::make_unique<TrackedServer<httplib::SSLServer>>(connections, bounds, cert, key,
                                                                 nullptr);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  return server;
}

}  // namespace trelvix::devserver
