#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "devserver/api_status.h"
#include "devserver/connection_queue.h"
#include "devserver/connection_stream.h"
#include "devserver/connections.h"
#include "devserver/object_meta.h"
#include "devserver/query.h"
#include "devserver/say.h"
#include "devserver/socket_poll.h"

namespace trelvix::devserver {
namespace {

int Millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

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

// What Go's server answers a head it refuses (ReadRequestHead): its status line, then with
// the reason it gives (if any) in both that line and the body.
std::string HeadRefused(int code, std::string_view reason) {
  constexpr std::string_view kHeaders =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  if (code == 501) {
    return fmt::format("HTTP/1.1 501 Not Implemented{}Unsupported transfer encoding", kHeaders);
  }
  // Go answers an expectation it cannot meet as a handler's answer, with no body.
  if (code == 417) {
    return "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  }
  std::string status =
      fmt::format("{} {}", code, code == 505 ? "HTTP Version Not Supported" : "Bad Request");
  if (!reason.empty()) status = fmt::format("{}: {}", status, reason);
  return fmt::format("HTTP/1.1 {}{}{}", status, kHeaders, status);
}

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
    std::string_view head;
    if (stream.ReadHeadBytes(std::nullopt, 64 << 10, head) != ConnectionStream::Head::kIn)
      return false;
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
    // No count of requests ends a connection, as none ends Go's (the library's would).
    while (WaitForRequest(stream, sock, ssl)) {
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
      if (int refusal = stream.Refusal(); refusal != 0) {
        AnswerAndClose(stream, sock, ssl, HeadRefused(refusal, stream.RefusalReason()));
        return false;
      }
      // A long-running request (a watch) reads nothing after its head.
      stream.SetDeadline(Clock::now() + bounds_.body_timeout);
      bool closed = false;
      ok = this->process_request(stream, connections_->Stopping(), closed,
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
      // The library's `closed` is its own reading of the Connection header, not Go's: the
      // stream's decision (Settle) alone says whether the connection goes on.
      if (!stream.KeepAlive()) {
        // What is left of the body, or what was sent after it, is dropped, so that the
        // client reads the answer.
        if (!stream.BodyRead() || stream.Framing().close_after || stream.Buffered() ||
            (ssl != nullptr && SSL_pending(ssl) > 0) || PollFor(sock, POLLIN, 0) > 0)
          Linger(sock, ssl);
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

bool LibraryMisreadHead() { return settling_stream != nullptr && settling_stream->MisreadHead(); }

void ReadBodyWithin(uint64_t most) {
  if (settling_stream != nullptr) settling_stream->ReadBodyWithin(most);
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
