// Request heads and bodies as the server bounds and frames them, over raw sockets: a client
// chooses the bytes and the pace. The bounds in time are set small; every wait is on the server's
// answer or close, never on a clock.

#include "devserver/request_head.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devserver/connection_stream.h"
#include "devserver/request_body.h"
#include "devserver/server.h"
#include "devserver/test_http.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;

// One client connection, plain or TLS, closed at the end.
class Raw {
 public:
  explicit Raw(int port, bool tls = false) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only a server that stops answering meets this.
    timeval stuck{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &stuck, sizeof stuck);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (connected_ && tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }
  }
  ~Raw() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The client sends nothing more (a half close; over TLS its close_notify first).
  void EndSending() {
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

  // Sends `first`, then one byte of `trickle` each time `pace_ms` pass without a word from
  // the server, until the server answers or closes. What it answered, and whether all of
  // `trickle` went out first (the server never cut it short). Plain connections only.
  std::pair<std::string, bool> Trickle(std::string_view first, std::string_view trickle,
                                       int pace_ms) {
    Send(first);
    for (char c : trickle) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, pace_ms) != 0) return {ReadToEnd(), false};
      if (!Send(std::string_view(&c, 1))) return {ReadToEnd(), false};
    }
    return {"", true};
  }

  // Everything until the server closes (or resets) the connection.
  std::string ReadToEnd() {
    std::string out = std::move(in_);
    in_.clear();
    char buf[65536];
    ssize_t n;
    while ((n = Recv(buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // The next answer: a head, and a body of its Content-Length (none for 1xx), or without one
  // the rest until the server closes. What came after it stays for the next call.
  std::string ReadAnswer() {
    char buf[65536];
    while (true) {
      size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        if (in_.find("Content-Length: ") > end && !in_.starts_with("HTTP/1.1 1")) {
          return ReadToEnd();
        }
        size_t at = in_.find("Content-Length: ");
        size_t length = at < end ? std::stoul(in_.substr(at + 16)) : 0;
        if (in_.size() >= end + 4 + length) {
          std::string answer = in_.substr(0, end + 4 + length);
          in_.erase(0, answer.size());
          return answer;
        }
      }
      ssize_t n = Recv(buf, sizeof buf);
      if (n <= 0) return std::exchange(in_, "");
      in_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  ssize_t Recv(char* buf, size_t size) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buf, static_cast<int>(size));
    return ::recv(fd_, buf, size, 0);
  }

  int fd_;
  bool connected_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;  // read past the last answer
};

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

json BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return nullptr;
  return json::parse(answer.substr(end + 4), nullptr, false);
}

std::string Lines(const std::string& line, size_t count) {
  std::string out;
  out.reserve(line.size() * count);
  for (size_t i = 0; i < count; ++i) out += line;
  return out;
}

const std::string kToken(500'000, 't');

// The server the connection tables run against: it asks for the token, and holds one widget,
// "victim", that a request hidden in a body would delete.
ServerOptions Guarded(bool tls) {
  ServerOptions o = testing::WidgetServer();
  o.token = "sekrit";
  o.tls = tls;
  return o;
}

void StartWithVictim(DevServer& server, std::optional<httplib::Client>& client) {
  ASSERT_TRUE(server.Start());
  client.emplace(server.Url());
  client->enable_server_certificate_verification(false);
  client->set_bearer_token_auth("sekrit");
  auto created =
      client->Post(testing::kWidgets, testing::Widget("victim").dump(), "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
}

void ExpectVictimKept(httplib::Client& client) {
  auto victim = client.Get(std::string(testing::kWidgets) + "/victim");
  ASSERT_TRUE(victim);
  EXPECT_EQ(victim->status, 200) << "a request hidden in a body was run";
}

// A refusal that closes: Go's text answers run to the close and repeat the status, and
// nothing follows the answer.
void ExpectRefusalEnds(const std::string& last, Raw& c) {
  if (last.find("\r\nContent-Length: ") == std::string::npos &&
      !StatusLine(last).starts_with("HTTP/1.1 2")) {
    std::string status = StatusLine(last).substr(std::string_view("HTTP/1.1 ").size());
    EXPECT_EQ(last.substr(last.find("\r\n\r\n") + 4),
              status.starts_with("501") ? "Unsupported transfer encoding" : status);
  }
  EXPECT_EQ(c.ReadToEnd(), "");
}

// One connection whose bytes go in one write: the answers in order, the requests the server
// ran (its request log) and whether the connection stays open.
struct ConnectionRow {
  std::string name;
  std::string bytes;
  std::vector<std::string> answers;  // status lines, in order
  std::vector<std::string> ran;      // "METHOD path status", in order
  bool open;                         // the connection carries the next request
  std::function<void(httplib::Client&)> arrange = nullptr;
  bool end_sending = false;  // the client sends nothing after the bytes (a half close)
  std::function<void(const std::string&)> check_last = nullptr;  // of the last answer
};

// Each row on a connection of its own, plain and over TLS, against the server with its victim;
// a connection that closes is waited on to its end of stream.
void ExpectConnectionsAnswered(const std::vector<ConnectionRow>& rows) {
  const std::string version =
      "GET /version HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer sekrit\r\n\r\n";
  for (bool tls : {false, true}) {
    DevServer server(Guarded(tls));
    std::optional<httplib::Client> client;
    ASSERT_NO_FATAL_FAILURE(StartWithVictim(server, client));
    for (const auto& tc : rows) {
      SCOPED_TRACE(fmt::format("{} ({})", tc.name, tls ? "TLS" : "plain"));
      if (tc.arrange) tc.arrange(*client);
      server.ClearRequests();
      Raw c(server.Port(), tls);
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.Send(tc.bytes));
      if (tc.end_sending) c.EndSending();
      std::vector<std::string> answers, lines;
      while (answers.size() < tc.answers.size()) answers.push_back(c.ReadAnswer());
      for (const auto& a : answers) {
        lines.push_back(StatusLine(a));
        // A handler's answer is dated, as Go's are, and carries no header Go's do not.
        if (a.find("\r\nContent-Type: application/json") != std::string::npos) {
          EXPECT_NE(a.find("\r\nDate: "), std::string::npos) << a;
        }
        EXPECT_EQ(a.find("\r\nKeep-Alive: "), std::string::npos) << a;
      }
      EXPECT_EQ(lines, tc.answers);
      if (tc.check_last && !answers.empty()) tc.check_last(answers.back());
      std::vector<std::string> ran;
      for (const auto& r : server.Requests())
        ran.push_back(fmt::format("{} {} {}", r.method, r.path, r.status));
      EXPECT_EQ(ran, tc.ran);
      if (answers.empty()) {
        EXPECT_FALSE(tc.open);
        EXPECT_EQ(c.ReadToEnd(), "") << "an answer came for a head that never ended";
        ExpectVictimKept(*client);
        continue;
      }
      const std::string& last = answers.back();
      if (tc.bytes.find(" HTTP/1.0\r\n") == std::string::npos) {
        EXPECT_EQ(last.find("\r\nConnection: close\r\n") != std::string::npos, !tc.open) << last;
      } else if (StatusLine(last).starts_with("HTTP/1.1 2")) {
        // Go's answer to HTTP/1.0 says when the connection stays, and not when it closes.
        EXPECT_EQ(last.find("\r\nConnection: keep-alive\r\n") != std::string::npos, tc.open)
            << last;
        EXPECT_EQ(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
      }
      if (tc.open) {
        ASSERT_TRUE(c.Send(version));
        EXPECT_EQ(StatusLine(c.ReadAnswer()), "HTTP/1.1 200 OK");
      } else {
        // Go's refusals in its words, repeated in the body, and nothing after the answer.
        ExpectRefusalEnds(last, c);
      }
      ExpectVictimKept(*client);
    }
    EXPECT_EQ(client->Get(std::string(testing::kWidgets) + "/smuggled")->status, 404);
  }
}

ServerOptions Bounded() {
  ServerOptions o = testing::WidgetServer();
  o.read_header_timeout = std::chrono::milliseconds(300);
  o.body_timeout = std::chrono::milliseconds(300);
  o.token = kToken;
  return o;
}

TEST(RequestHeadTest, HeadsAndBodiesAreBoundedAsARealServerBoundsThem) {
  DevServer server(Bounded());
  ASSERT_TRUE(server.Start());
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  const std::string version = "GET /version HTTP/1.1\r\nHost: x\r\n";

  // A watch opened first lives on through every bound below (it gets the object the last
  // row makes): a long-running request is bounded by neither.
  std::string watch_path = std::string(testing::kWidgets) + "?watch=1&timeoutSeconds=60";
  std::optional<json> watched;
  std::jthread watcher([&] {
    httplib::Client c(server.Url());
    c.set_default_headers({{"Authorization", "Bearer " + kToken}});
    c.set_read_timeout(60, 0);
    auto got = testing::ReadWatch(c, watch_path,
                                  [](const std::vector<json>& events) { return !events.empty(); });
    if (!got.events.empty()) watched = got.events[0];
  });
  ASSERT_TRUE(testing::WaitForWatches(server, 1));

  struct Case {
    const char* name;
    std::function<std::string(Raw&)> send;  // answers what the server sent
    std::string status_line;                // "" for a close without an answer
    std::function<void(const std::string&)> check;
  };
  const Case cases[] = {
      {"a slow head is closed without an answer",
       [&](Raw& c) {
         auto [answer, outlasted] = c.Trickle(version + "X-A: ", std::string(3000, 'a'), 10);
         EXPECT_FALSE(outlasted) << "the server waited for the head past 30 s";
         return answer;
       },
       ""},
      {"a slow body gets 504 Timeout and the connection is closed",
       [&](Raw& c) {
         std::string body = testing::Widget("slow").dump();
         std::string head = fmt::format(
             "POST {} HTTP/1.1\r\nHost: x\r\n{}Content-Type: application/json\r\n"
             "Content-Length: {}\r\n\r\n",
             testing::kWidgets, auth, body.size() + 3000);
         auto [answer, outlasted] = c.Trickle(head + body, std::string(3000, ' '), 10);
         EXPECT_FALSE(outlasted) << "the server waited for the body past 30 s";
         return answer;
       },
       "HTTP/1.1 504 Gateway Timeout",
       [](const std::string& answer) {
         json status = BodyOf(answer);
         EXPECT_EQ(status["kind"], "Status");
         EXPECT_EQ(status["code"], 504);
         EXPECT_EQ(status["reason"], "Timeout");
       }},
      {"a 40 MB head gets 431 and the connection is closed",
       [&](Raw& c) {
         std::string head = version + Lines("X-A: b\r\n", 5'000'000) + "\r\n";
         std::thread sender([&] { c.Send(head); });  // cut short when the server closes
         std::string answer = c.ReadToEnd();
         sender.join();
         return answer;
       },
       "HTTP/1.1 431 Request Header Fields Too Large",
       [](const std::string& answer) {
         EXPECT_TRUE(answer.ends_with("\r\n\r\n431 Request Header Fields Too Large")) << answer;
       }},
      {"a head over 1 MiB and Go's 4 KiB past it by one byte gets 431",
       [&](Raw& c) {
         std::string head = version + auth + "\r\n";
         head.insert(head.size() - 2,
                     "X-A: " + std::string(kHeadReadBytes + 1 - head.size() - 7, 'b') + "\r\n");
         EXPECT_EQ(head.size(), kHeadReadBytes + 1);
         std::thread sender([&] { c.Send(head); });
         std::string answer = c.ReadToEnd();
         sender.join();
         return answer;
       },
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a head of 1 MiB and 4 KiB is served, as by Go",
       [&](Raw& c) {
         std::string head = version + auth + "\r\n";
         head.insert(head.size() - 2,
                     "X-A: " + std::string(kHeadReadBytes - head.size() - 7, 'b') + "\r\n");
         EXPECT_EQ(head.size(), kHeadReadBytes);
         c.Send(head);
         return c.ReadAnswer();
       },
       "HTTP/1.1 200 OK"},
      {"a 500 KB bearer token line is served, and read whole",
       [&](Raw& c) {
         c.Send(version + auth + "\r\n");
         std::string answer = c.ReadAnswer();
         std::string wrong = auth;
         wrong[wrong.size() - 3] = 'u';  // its last byte differs
         c.Send(version + wrong + "\r\n");
         EXPECT_EQ(StatusLine(c.ReadAnswer()), "HTTP/1.1 401 Unauthorized");
         return answer;
       },
       "HTTP/1.1 200 OK"},
      {"a head of many lines is served",
       [&](Raw& c) {
         c.Send(version + auth + Lines("X-A: b\r\n", 60'000) + "\r\n");
         return c.ReadAnswer();
       },
       "HTTP/1.1 200 OK",
       [](const std::string& answer) {
         EXPECT_EQ(BodyOf(answer)["major"].get<std::string>(), "1");
       }},
      {"a head and a body sent in pieces are served",
       [&](Raw& c) {
         std::string body = testing::Widget("w").dump();
         c.Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}", testing::kWidgets, auth));
         c.Send(fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                            body.size()));
         c.Send(body);
         return c.ReadAnswer();
       },
       "HTTP/1.1 201 Created"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Raw c(server.Port());
    ASSERT_TRUE(c.connected());
    std::string answer = tc.send(c);
    EXPECT_EQ(StatusLine(answer), tc.status_line) << answer.substr(0, 300);
    if (tc.check) tc.check(answer);
  }
  watcher.join();
  ASSERT_TRUE(watched);
  EXPECT_EQ((*watched)["type"], "ADDED");
  EXPECT_EQ((*watched)["object"]["metadata"]["name"], "w");
}

// Over TLS the head is read the same way, through records.
TEST(RequestHeadTest, ALongBearerTokenOverTls) {
  ServerOptions o = Bounded();
  o.tls = true;
  DevServer server(o);
  ASSERT_TRUE(server.Start());
  httplib::Client c(server.Url());
  c.enable_server_certificate_verification(false);
  auto served = c.Get("/version", {{"Authorization", "Bearer " + kToken}});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  auto refused = c.Get("/version", {{"Authorization", "Bearer " + kToken + "u"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // Just over the bound, so that the client's whole request is sent before it reads.
  auto over = c.Get("/version", {{"Authorization", "Bearer " + kToken},
                                 {"X-A", std::string(kHeadReadBytes - kToken.size(), 'b')}});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 431);
}

// The library is handed the lines as this server read them: lines too long for it, empty
// values and values holding a `%` (which it would decode) are set aside with every other line
// of their name, so that the headers of that name keep their order; folded lines are joined,
// and the framing is given once, plainly.
TEST(RequestHeadTest, TheLibraryReadsTheLinesAsThisServerReadThem) {
  std::string long_value(5000, 'v');
  std::string head = "GET / HTTP/1.1\nHost:x\r\nX-Long: first\r\nx-long: " + long_value +
                     "\r\nX-Other:  o \t\r\nX-Long:  last%41 \t\r\nX-Fold: a\r\n \t b \r\n"
                     "X-Empty:\r\nContent-Length: 005\r\ncontent-length: 005\r\n\r\n";
  ASSERT_EQ(HeadEnd(head), head.size());
  HeadReading reading = ReadRequestHead(head);
  ASSERT_EQ(reading.refusal, 0);
  EXPECT_FALSE(reading.as_sent);
  LibraryHead lib = ForLibrary(reading);
  EXPECT_EQ(lib.text,
            "GET / HTTP/1.1\r\nHost: x\r\nX-Other: o\r\nX-Fold: a b\r\nContent-Length: 5\r\n\r\n");
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(
      lib.set_aside,
      (std::vector<Header>{
          {"X-Long", "first"}, {"x-long", long_value}, {"X-Long", "last%41"}, {"X-Empty", ""}}));
  httplib::Request req;
  PutBack(lib, req);
  EXPECT_EQ(req.get_header_value("X-Long", 0), "first");
  EXPECT_EQ(req.get_header_value("X-Long", 2), "last%41");
  // A head whose every line the library reads as this server does is given as it came: the
  // heads kubectl, the Python client and curl send among them.
  EXPECT_TRUE(ReadRequestHead("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n").as_sent);
  for (const char* sent : {
           "GET /apis/example.test/v1/namespaces/default/widgets?limit=500 HTTP/1.1\r\n"
           "Host: 127.0.0.1:6443\r\nUser-Agent: kubectl/v1.32.4 (linux/amd64) "
           "kubernetes/4cb5f07\r\n"
           "Accept: application/json;as=Table;v=v1;g=meta.k8s.io,application/json\r\n"
           "Authorization: Bearer sekrit\r\nKubectl-Command: kubectl get\r\n"
           "Kubectl-Session: 7f4fff44-51a1-4a31-b49f-ef61186f91ca\r\nAccept-Encoding: gzip\r\n\r\n",
           "GET /apis/example.test/v1/namespaces/default/widgets HTTP/1.1\r\nHost: "
           "127.0.0.1:6443\r\n"
           "Accept-Encoding: identity\r\nAccept: application/json\r\n"
           "User-Agent: OpenAPI-Generator/22.6.0/python\r\nauthorization: Bearer sekrit\r\n"
           "Content-Type: application/json\r\n\r\n",
           "GET /version HTTP/1.1\r\nHost: 127.0.0.1:6443\r\nUser-Agent: curl/7.88.1\r\n"
           "Accept: */*\r\nAuthorization: Bearer sekrit\r\n\r\n",
       }) {
    HeadReading r = ReadRequestHead(sent);
    EXPECT_TRUE(r.as_sent && r.keep_alive && r.library_line.empty()) << sent;
  }
}

// A bare LF ends a line wherever it stands in a head, the empty line that ends the head
// included, as current Go reads it. Such a head is never handed to the library as it came (the
// library skips a line without its CR and would read on into the body): it gets the head
// rebuilt, which ends where this reader ended it.
TEST(RequestHeadTest, ABareLfEndsALineWhereverItStands) {
  struct Case {
    const char* place;
    std::string head;
  };
  const Case cases[] = {
      {"after the request line", "POST /w HTTP/1.1\nHost: x\r\nContent-Length: 4\r\n\r\n"},
      {"after one header line", "POST /w HTTP/1.1\r\nHost: x\nContent-Length: 4\r\n\r\n"},
      {"after the last header line", "POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 4\n\r\n"},
      {"as the empty line", "POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\n"},
      {"after every line", "POST /w HTTP/1.1\nHost: x\nContent-Length: 4\n\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.place);
    // The body looks like the rest of a head: it is not one.
    std::string bytes = tc.head + "X:\r\n" + "\r\n\r\n";
    ASSERT_EQ(HeadEnd(bytes), tc.head.size());
    HeadReading reading = ReadRequestHead(std::string_view(bytes).substr(0, tc.head.size()));
    ASSERT_EQ(reading.refusal, 0);
    EXPECT_FALSE(reading.as_sent);
    EXPECT_EQ(reading.request_line, "POST /w HTTP/1.1");
    ASSERT_EQ(reading.fields.size(), 2u);
    EXPECT_EQ(reading.fields[0].name, "Host");
    EXPECT_EQ(reading.fields[1].value, "4");
    EXPECT_EQ(reading.framing.length, 4u);
    EXPECT_EQ(ForLibrary(reading).text, "POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n");
  }
}

// The library reads a head from the connection's stream no further than where this server's
// reader ended it, whether it reads the bytes as they came or the rebuilt head; one that
// stopped before that end is told, and its body is not read.
TEST(RequestHeadTest, TheLibrarysReadsOfAHeadEndWhereTheHeadEnds) {
  struct Case {
    const char* name;
    std::string head;
    std::string library_reads;  // the head the library is given
  };
  const std::string body = "GET /x HTTP/1.1\r\n\r\n";
  const Case cases[] = {
      {"as sent", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 19\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 19\r\n\r\n"},
      {"rebuilt", "GET / HTTP/1.1\r\nHost:  x\r\nContent-Length: 19\r\n\n",
       "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 19\r\n\r\n"},
      {"larger than the stream's buffer, as sent",
       "GET / HTTP/1.1\r\nHost: x\r\n" + Lines("X-A: b\r\n", 1000) + "Content-Length: 19\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: x\r\n" + Lines("X-A: b\r\n", 1000) + "Content-Length: 19\r\n\r\n"},
      {"larger than the stream's buffer, rebuilt",
       "GET / HTTP/1.1\r\nHost: x\r\n" + Lines("X-A: b\n", 1000) + "Content-Length: 19\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: x\r\n" + Lines("X-A: b\r\n", 1000) + "Content-Length: 19\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (bool whole : {true, false}) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      std::string sent = tc.head + body;
      ASSERT_EQ(::send(fds[1], sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
      {
        ConnectionStream stream(fds[0], nullptr, 1000, 1000);
        LibraryHead head;
        ASSERT_EQ(stream.ReadHead(Clock::now() + std::chrono::seconds(5), head),
                  ConnectionStream::Head::kIn);
        ASSERT_EQ(stream.Refusal(), 0);
        std::string read;
        char c;
        // The whole head and then the end of the stream, or the head but its last byte.
        size_t most = whole ? std::string::npos : tc.library_reads.size() - 1;
        while (read.size() < most && stream.read(&c, 1) == 1) read += c;
        EXPECT_TRUE(read == (whole ? tc.library_reads : tc.library_reads.substr(0, most)))
            << read.size() << " bytes";
        httplib::Request req;
        stream.BeginBody(req);
        EXPECT_EQ(stream.MisreadHead(), !whole);
        if (whole) {
          // The body, framed by its length.
          std::string rest(64, '\0');
          ssize_t n = stream.read(rest.data(), rest.size());
          EXPECT_EQ(rest.substr(0, static_cast<size_t>(std::max<ssize_t>(n, 0))), body);
        }
      }
      ::close(fds[0]);
      ::close(fds[1]);
    }
  }
}

// Each header line as Go's server reads it (textproto's reader, then net/http's checks): the
// lines it refuses, with its answer, and the forms it takes.
TEST(RequestHeadTest, HeadLinesAreReadAsGoReadsThem) {
  struct Case {
    std::string lines;  // after "POST / HTTP/1.1"
    int refusal;
    std::string_view reason = "";
  };
  const Case cases[] = {
      {"Host: x\r\n", 0},
      {"Host: x\r\nX-A:b\r\nX-B: \tc d \t\r\nX-C:\r\n", 0},
      {"Host: x\r\nX-Obs: caf\xc3\xa9\r\n", 0},  // obs-text
      {"Host: x\r\nX-A: a\r\n  folded\r\n\tagain\r\n", 0},
      {"Host: x\r\nX-A: b\r\r\n", 400},  // a CR before the line end is in the value
      {"Host: x\r\nNo colon\r\n", 400},
      {"Host: x\r\nContent-Length 5\r\n", 400},
      {"Host: x\r\n: empty name\r\n", 400},
      {"Host: x\r\nContent-Length : 5\r\n", 400, "invalid header name"},
      {"Host: x\r\ncontent-length  : 5\r\n", 400, "invalid header name"},
      {"Host: x\r\nContent Length: 5\r\n", 400, "invalid header name"},
      {"Host: x\r\nContent-Length\t: 5\r\n", 400},
      {"Host: x\r\nX\001A: b\r\n", 400},
      {"Host: x\r\nX(A): b\r\n", 400},
      {"Host: x\r\nX-A: a\x7f\r\n", 400},
      {std::string("Host: x\r\nX-A: a") + '\0' + "b\r\n", 400},
      {"Host: x\r\nX-A: a\rb\r\n", 400},
      {"Host: x\r\nX-A: a\013b\r\n", 400},
      // The first header line has nothing to continue.
      {" Host: x\r\n", 400},
      {"\tHost: x\r\n", 400},
      // A line Go refuses is refused before the names are looked at.
      {"Content Length: 5\r\nNo colon\r\n", 400},
      // Host as Go's server checks it: given twice (in the request reader, in no words), then
      // after the framing and the version, missing or of bytes no host has.
      {"", 400, "missing required Host header"},
      {"Host: x\r\nhost: x\r\n", 400},
      {"Host: x\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: gzip\r\n", 501},
      {"Content-Length: x\r\n", 400},
      {"Host: x/y\r\n", 400, "malformed Host header"},
      {"Host: x\r\n\ty\r\n", 400, "malformed Host header"},
      {"Host: x y\r\nContent Length: 5\r\n", 400, "malformed Host header"},
      {"Host:\r\n", 0},
      {"Host: [fe80::1%25en0]:8080\r\n", 0},
      // Expect last, as Go's server answers it: only the first is read, 100-continue among
      // blanks or commas.
      {"Host: x\r\nExpect: foo\r\n", 417},
      {"Host: x\r\nExpect: 100-continue;q\r\n", 417},
      {"Host: x\r\nExpect: foo\r\nExpect: 100-continue\r\n", 417},
      {"Host: x y\r\nExpect: foo\r\n", 400, "malformed Host header"},
      {"Host: x\r\nExpect: 100-continue\r\nExpect: foo\r\n", 0},
      {"Host: x\r\nExpect: foo 100-Continue\r\n", 0},
      {"Host: x\r\nExpect:\r\n", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.lines);
    std::string head = "POST / HTTP/1.1\r\n" + tc.lines + "\r\n";
    ASSERT_EQ(HeadEnd(head), head.size());
    HeadReading r = ReadRequestHead(head);
    EXPECT_EQ(r.refusal, tc.refusal);
    EXPECT_EQ(r.reason, tc.reason);
  }
  struct Line {
    const char* line;
    int refusal;
  };
  const Line request_lines[] = {
      {"GET / HTTP/1.1", 0},    {"GET /version?a=b HTTP/1.0", 0},
      {"PATCH /x HTTP/1.9", 0}, {"GET  / HTTP/1.1", 400},
      {"GET /", 400},           {"GET / HTTP/1.1 ", 400},
      {"G(T / HTTP/1.1", 400},  {"GET / HTTP/11", 400},
      {"GET / http/1.1", 400},  {"GET /a\001b HTTP/1.1", 400},
      {"GET / HTTP/2.0", 505},  {"GET / HTTP/0.9", 505},
  };
  for (const auto& tc : request_lines) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(ReadRequestHead(std::string(tc.line) + "\r\nHost: x\r\n\r\n").refusal, tc.refusal);
  }
  // HTTP/1.0 and CONNECT need no Host.
  EXPECT_EQ(ReadRequestHead("GET / HTTP/1.0\r\n\r\n").refusal, 0);
  EXPECT_EQ(ReadRequestHead("CONNECT x:1 HTTP/1.1\r\n\r\n").refusal, 0);
  EXPECT_EQ(ReadRequestHead("GET / HTTP/2.0\r\n\r\n").refusal, 505);
}

// The connection's bytes as Go's server reads them: a body the handler did not read is
// dropped (up to a bound) or the connection closed, never read as a request; framing given
// two ways is refused; what was read ahead is the next request. Each row is followed, on the
// same connection, by requests of its own; the body of every early answer holds a request
// that deletes `victim`, which must still be there after it.
TEST(RequestBodyTest, AnUnreadBodyNeverBecomesARequest) {
  const std::string widgets = testing::kWidgets;
  const std::string auth = "Authorization: Bearer sekrit\r\n";
  const std::string wrong = "Authorization: Bearer wrong\r\n";
  const std::string hidden =
      fmt::format("DELETE {}/victim HTTP/1.1\r\nHost: x\r\n{}\r\n", widgets, auth);
  const std::string version = "GET /version HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  auto post = [&](const std::string& headers) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n{}\r\n",
                       widgets, headers);
  };
  auto sized = [&](const std::string& body) {
    return fmt::format("Content-Length: {}\r\n", body.size());
  };
  auto chunked = [](const std::string& body) {
    return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
  };
  auto create = [&](const std::string& name) {
    std::string body = testing::Widget(name).dump();
    return post(auth + sized(body)) + body;
  };
  // 10 KB: more than the connection reads at once.
  json big = testing::Widget("victim");
  big["metadata"]["annotations"]["pad"] = std::string(10'000, 'p');
  const std::string put_big =
      fmt::format("PUT {}/victim HTTP/1.1\r\nHost: x\r\n{}Content-Type: application/json\r\n{}\r\n",
                  widgets, auth, sized(big.dump())) +
      big.dump();
  const std::string over_bound = hidden + std::string(kMaxDrainBytes, ' ');

  const std::string ok = "HTTP/1.1 200 OK", created = "HTTP/1.1 201 Created";
  const std::string unauthorized = "HTTP/1.1 401 Unauthorized";
  struct Case {
    std::string name;
    std::string head;  // sent first
    std::string rest;  // then: at once, or once the server has answered (await)
    bool await = false;
    std::vector<std::string> answers;  // status lines, in order
    bool closes = false;               // the server closes after them
    std::function<void(DevServer&)> arrange = nullptr;
  };
  const std::vector<Case> cases = {
      {"401 before the body",
       post(wrong + sized(hidden)),
       hidden + version,
       false,
       {unauthorized, ok}},
      {"401 before a chunked body",
       post(wrong + "Transfer-Encoding: chunked\r\n"),
       chunked(hidden) + version,
       false,
       {unauthorized, ok}},
      {"a 6 KB create with a wrong token in one write, as http.client sends it",
       [&] {
         std::string c = create("w6k");
         c.insert(c.find("\r\n\r\n") + 2, "X-Pad: " + std::string(6000, 'p') + "\r\n");
         return c.replace(c.find(auth), auth.size(), wrong);
       }(),
       version,
       false,
       {unauthorized, ok}},
      {"503 of SetUnavailable",
       post(auth + sized(hidden)),
       hidden + version,
       false,
       {"HTTP/1.1 503 Service Unavailable", "HTTP/1.1 503 Service Unavailable"},
       false,
       [](DevServer& s) { s.SetUnavailable(true); }},
      {"FailNext's answer",
       post(auth + sized(hidden)),
       hidden + version,
       false,
       {"HTTP/1.1 500 Internal Server Error", ok},
       false,
       [](DevServer& s) { s.FailNext({.method = "POST"}); }},
      {"FailNext on a 10 KB PUT, then a GET of it",
       put_big,
       fmt::format("GET {}/victim HTTP/1.1\r\nHost: x\r\n{}\r\n", widgets, auth),
       false,
       {"HTTP/1.1 500 Internal Server Error", ok},
       false,
       [](DevServer& s) { s.FailNext({.method = "PUT"}); }},
      {"a GET carrying a body",
       fmt::format("GET {}/victim HTTP/1.1\r\nHost: x\r\n{}{}\r\n", widgets, auth, sized(hidden)),
       hidden + version,
       false,
       {ok, ok}},
      {"Expect: 100-continue answered early gets no 100, and the connection closes",
       post(wrong + "Expect: 100-continue\r\n" + sized(hidden)),
       hidden + version,
       true,
       {unauthorized},
       true},
      {"Expect: 100-continue for a body that is read",
       [&] {
         std::string c = create("expected");
         return c.insert(c.find("\r\n\r\n") + 2, "Expect: 100-Continue\r\n");
       }(),
       "",
       true,
       {"HTTP/1.1 100 Continue", created}},
      {"a body past the bound to drop closes the connection",
       post(wrong + sized(over_bound)),
       over_bound + version,
       true,
       {unauthorized},
       true},
      {"a malformed chunked body closes the connection",
       post(wrong + "Transfer-Encoding: chunked\r\n"),
       "zz\r\n" + hidden + version,
       false,
       {unauthorized},
       true},
      {"two Content-Length headers that differ",
       post(auth + "Content-Length: 3\r\n" + sized(hidden)),
       hidden + version,
       false,
       {"HTTP/1.1 400 Bad Request"},
       true},
      // Head lines Go's server refuses (textproto's reader and net/http's checks), each with
      // its answer: 400 and the connection closed, before anything reads the body.
      {"a blank before the colon of a Content-Length",
       fmt::format("GET /version HTTP/1.1\r\nHost: x\r\n{}Content-Length : {}\r\n\r\n", auth,
                   hidden.size()),
       hidden + version,
       false,
       {"HTTP/1.1 400 Bad Request: invalid header name"},
       true},
      {"blanks before the colon, after a POST",
       post(auth + fmt::format("content-length  : {}\r\n", hidden.size())),
       hidden + version,
       false,
       {"HTTP/1.1 400 Bad Request: invalid header name"},
       true},
      {"a tab before the colon",
       post(auth + fmt::format("Content-Length\t: {}\r\n", hidden.size())),
       hidden + version,
       false,
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"a blank inside a name",
       post(auth + fmt::format("Content Length: {}\r\n", hidden.size())),
       hidden + version,
       false,
       {"HTTP/1.1 400 Bad Request: invalid header name"},
       true},
      {"a line without a colon",
       post(auth + fmt::format("Content-Length {}\r\n", hidden.size())),
       hidden + version,
       false,
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"a control byte in a name",
       post(auth + "X\x01Y: z\r\n" + sized(hidden)),
       hidden + version,
       false,
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"a NUL in a value",
       post(auth + "X-A: a" + '\0' + "b\r\n" + sized(hidden)),
       hidden + version,
       false,
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"a bare CR in a value",
       post(auth + "X-A: a\rContent-Length: 0\r\n" + sized(hidden)),
       hidden + version,
       false,
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"a blank at the start of the first header line",
       fmt::format("POST {} HTTP/1.1\r\n Content-Length: {}\r\nHost: x\r\n{}\r\n", widgets,
                   hidden.size(), auth),
       hidden + version,
       false,
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"HTTP/2.0 over HTTP/1",
       fmt::format("GET /version HTTP/2.0\r\nHost: x\r\n{}{}\r\n", auth, sized(hidden)),
       hidden + version,
       false,
       {"HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version"},
       true},
      // Framings Go's server reads, with its answers. The chunked coding wins over a length
      // beside it; the connection then closes after the answer, as RFC 9112 asks (Go's keeps
      // it).
      {"Transfer-Encoding: chunked, then a Content-Length",
       post(auth + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") +
           chunked(testing::Widget("te-cl").dump()),
       "",
       false,
       {created},
       true},
      {"a Content-Length, then Transfer-Encoding: chunked",
       post(auth + sized(chunked(testing::Widget("cl-te").dump())) +
            "Transfer-Encoding: chunked\r\n") +
           chunked(testing::Widget("cl-te").dump()),
       "",
       false,
       {created},
       true},
      {"a chunked body with trailers",
       post(auth + "Transfer-Encoding: chunked\r\n") +
           fmt::format("{:x}\r\n{}\r\n0\r\nX-Trailer: 1\r\nX-Checksum: 2\r\n\r\n",
                       testing::Widget("trailed").dump().size(), testing::Widget("trailed").dump()),
       version,
       false,
       {created, ok}},
      // HTTP/1.0 has no transfer codings: Go ignores the header, and closes after the answer.
      {"HTTP/1.0: Transfer-Encoding: gzip beside a length",
       fmt::format("POST {} HTTP/1.0\r\nHost: x\r\n{}Content-Type: application/json\r\n"
                   "Transfer-Encoding: gzip\r\n{}\r\n",
                   widgets, auth, sized(testing::Widget("gzip10").dump())) +
           testing::Widget("gzip10").dump(),
       "",
       false,
       {created},
       true},
      {"HTTP/1.0: a chunked body without a length is no body, and never runs",
       fmt::format("POST {} HTTP/1.0\r\nHost: x\r\n{}Content-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n",
                   widgets, auth),
       chunked(hidden) + version,
       true,
       {"HTTP/1.1 400 Bad Request"},
       true},
      {"Transfer-Encoding: gzip, chunked",
       post(auth + "Transfer-Encoding: gzip, chunked\r\n"),
       chunked(hidden) + version,
       false,
       {"HTTP/1.1 501 Not Implemented"},
       true},
      {"three pipelined GETs", version + version + version, "", false, {ok, ok, ok}},
      {"a create and a GET of it in one write",
       create("piped") + fmt::format("GET {}/piped HTTP/1.1\r\nHost: x\r\n{}\r\n", widgets, auth),
       "",
       false,
       {created, ok}},
      {"a head with bare LF line ends",
       "GET /version HTTP/1.1\nHost: x\nAuthorization: Bearer sekrit\n\n",
       version,
       false,
       {ok, ok}},
  };
  for (bool tls : {false, true}) {
    DevServer server(Guarded(tls));
    std::optional<httplib::Client> client;
    ASSERT_NO_FATAL_FAILURE(StartWithVictim(server, client));
    for (const auto& tc : cases) {
      SCOPED_TRACE(fmt::format("{} ({})", tc.name, tls ? "TLS" : "plain"));
      if (tc.arrange) tc.arrange(server);
      Raw c(server.Port(), tls);
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(c.Send(tc.head));
      std::vector<std::string> answers;
      if (tc.await) answers.push_back(c.ReadAnswer());
      c.Send(tc.rest);  // may be cut short where the server closes
      while (answers.size() < tc.answers.size()) answers.push_back(c.ReadAnswer());
      std::vector<std::string> lines;
      for (const auto& a : answers) lines.push_back(StatusLine(a));
      EXPECT_EQ(lines, tc.answers);
      // Each request gets its own answer: a body that came back in the one before it would
      // not parse here.
      for (const auto& a : answers) {
        if (StatusLine(a) != ok) continue;
        json body = BodyOf(a);
        EXPECT_TRUE(body.value("major", "") == "1" || body.value("kind", "") == "Widget") << a;
      }
      // An answer to HTTP/1.0 closes without saying so, as Go's does.
      bool says_close = answers.back().find("\r\nConnection: close\r\n") != std::string::npos;
      if (tc.head.find(" HTTP/1.0\r\n") == std::string::npos) {
        EXPECT_EQ(says_close, tc.closes);
      }
      if (tc.closes) {
        // Nothing after the answer: Go's text answers run to the close, and repeat the status.
        ExpectRefusalEnds(answers.back(), c);
      }
      server.ClearFaults();
      ExpectVictimKept(*client);
    }
  }
}

// Connections as Go's server reads them, each row one connection whose bytes go in one write:
// the answers in order, the requests the server ran (its request log) and whether the
// connection stays open, as Debian's Go 1.19 gave them live for the same bytes, or current
// Go's sources where they differ (noted).
TEST(RequestBodyTest, ConnectionsAreAnsweredAsGoAnswersThem) {
  const std::string widgets = testing::kWidgets;
  const std::string auth = "Authorization: Bearer sekrit\r\n";
  const std::string version = "GET /version HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  const std::string hidden =
      fmt::format("DELETE {}/victim HTTP/1.1\r\nHost: x\r\n{}\r\n", widgets, auth);
  // GET /version carrying `hidden` as its body, with these line ends: the request line's, the
  // two header lines', the length's and the empty line's.
  auto get_with_body = [&](std::array<const char*, 5> ends) {
    return fmt::format(
               "GET /version HTTP/1.1{}Host: x{}Authorization: Bearer sekrit{}"
               "Content-Length: {}{}{}",
               ends[0], ends[1], ends[2], hidden.size(), ends[3], ends[4]) +
           hidden;
  };
  const char* crlf = "\r\n";
  const char* lf = "\n";
  auto post = [&](const std::string& headers) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}Content-Type: application/json\r\n{}\r\n",
                       widgets, auth, headers);
  };
  auto create = [&](const std::string& name) {
    std::string body = testing::Widget(name).dump();
    return post(fmt::format("Content-Length: {}\r\n", body.size())) + body;
  };
  // A chunked create of `name`: its chunk's size line ends with `size_end`, and `trailers`
  // (each line with its end) follow the last chunk.
  auto chunked = [&](const std::string& name, const std::string& size_end,
                     const std::string& trailers, const std::string& headers = "") {
    std::string body = testing::Widget(name).dump();
    return post("Transfer-Encoding: chunked\r\n" + headers) +
           fmt::format("{:x}{}{}\r\n0\r\n{}\r\n", body.size(), size_end, body, trailers);
  };
  // The smuggling form: a head whose empty line is a bare LF, a body of header lines that
  // carry the token, then an object.
  const std::string pad_lines = auth + "X-Pad: ppp\r\n\r\n";
  const std::string smuggled =
      fmt::format(
          "POST {} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\n\n",
          widgets, pad_lines.size()) +
      pad_lines + testing::Widget("smuggled").dump() + "\r\n\r\n";
  const std::string doomed = widgets + "/doomed";
  const std::string get_doomed = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}", doomed, auth);
  auto http10 = [&](const std::string& headers) {
    return "GET /version HTTP/1.0\r\n" + headers + auth + "\r\n";
  };
  auto request = [&](const std::string& line) { return line + "\r\nHost: x\r\n" + auth + "\r\n"; };
  // `hidden` at the start of a body of `size` bytes, framed by its length (`chunk` 0) or in
  // chunks of `chunk` bytes.
  auto body_of = [&](size_t size, size_t chunk) {
    std::string data = hidden + std::string(size - hidden.size(), ' ');
    if (chunk == 0) return fmt::format("Content-Length: {}\r\n\r\n", size) + data;
    std::string out = "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < size; at += chunk) {
      std::string_view piece = std::string_view(data).substr(at, chunk);
      out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    return out + "0\r\n\r\n";
  };
  auto options = [&](size_t size, bool chunked) {
    return "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + body_of(size, chunked ? size : 0);
  };
  // A GET answered without reading the body it carries.
  auto unread = [&](size_t size, size_t chunk) {
    return "GET /version HTTP/1.1\r\nHost: x\r\n" + auth + body_of(size, chunk);
  };
  const std::string http10_watch =
      "GET /api/v1/namespaces?watch=1&timeoutSeconds=1 HTTP/1.0\r\nConnection: keep-alive\r\n" +
      auth + "\r\n";

  const std::string ok = "HTTP/1.1 200 OK", created = "HTTP/1.1 201 Created";
  const std::string bad = "HTTP/1.1 400 Bad Request";
  const std::string get_version = "GET /version 200", post_created = "POST " + widgets + " 201";
  std::vector<ConnectionRow> cases = {
      // A bare LF ends a line wherever it stands in a head; the body after it is a body.
      {"a bare LF after the request line",
       get_with_body({lf, crlf, crlf, crlf, crlf}) + version,
       {ok, ok},
       {get_version, get_version},
       true},
      {"a bare LF after one header line",
       get_with_body({crlf, lf, crlf, crlf, crlf}) + version,
       {ok, ok},
       {get_version, get_version},
       true},
      {"a bare LF after the last header line",
       get_with_body({crlf, crlf, crlf, lf, crlf}) + version,
       {ok, ok},
       {get_version, get_version},
       true},
      {"a bare LF as the empty line",
       get_with_body({crlf, crlf, crlf, crlf, lf}) + version,
       {ok, ok},
       {get_version, get_version},
       true},
      {"a bare LF after every line",
       get_with_body({lf, lf, lf, lf, lf}) + version,
       {ok, ok},
       {get_version, get_version},
       true},
      {"the empty line a bare LF, a body of header lines with the token, then an object",
       smuggled,
       {"HTTP/1.1 401 Unauthorized", bad},
       {"POST " + widgets + " 401"},
       false},
      {"a GET whose empty line is a bare LF, then a DELETE and a GET",
       get_doomed + "\n" + fmt::format("DELETE {} HTTP/1.1\r\nHost: x\r\n{}\r\n", doomed, auth) +
           get_doomed + "\r\n",
       {ok, ok, "HTTP/1.1 404 Not Found"},
       {"GET " + doomed + " 200", "DELETE " + doomed + " 200", "GET " + doomed + " 404"},
       true,
       [&](httplib::Client& c) {
         c.Post(widgets, testing::Widget("doomed").dump(), "application/json");
       }},
      {"a create whose empty line is a bare LF, and nothing after its body",
       [&] {
         std::string c = create("lf");
         return c.replace(c.find("\r\n\r\n"), 4, "\r\n\n");
       }(),
       {created},
       {post_created},
       true},
      // Chunk lines and trailers as Go's chunked reader and header reader take them.
      {"a blank before a chunk extension",
       chunked("blank-ext", " ;e\r\n", "") + version,
       {bad},
       {},
       false},
      {"blanks after a chunk size, and after an extension",
       chunked("blanks", " \t\r\n", "") + chunked("ext-blank", ";e \r\n", "") + version,
       {created, created, ok},
       {post_created, post_created, get_version},
       true},
      {"a trailer line without a colon",
       chunked("no-colon", "\r\n", "X-T 1\r\n") + version,
       {bad},
       {},
       false},
      {"a first trailer line that starts with a blank",
       chunked("blank-trailer", "\r\n", " X-T: 1\r\n") + version,
       {bad},
       {},
       false},
      {"folded trailers, and a blank in a trailer's name",
       chunked("folded", "\r\n", "X-T: 1\r\n 2\r\nX U: 3\r\n") + version,
       {created, ok},
       {post_created, get_version},
       true},
      {"a trailer section of 4 KiB",
       chunked("t4k", "\r\n", "X: " + std::string(4089, 'a') + "\r\n") + version,
       {created, ok},
       {post_created, get_version},
       true},
      {"a trailer section over 4 KiB",
       chunked("t4k1", "\r\n", "X: " + std::string(4090, 'a') + "\r\n") + version,
       {bad},
       {},
       false},
      // Current Go refuses these; Go 1.19 took them.
      {"a chunk size line ending in a bare LF",
       chunked("bare-lf", "\n", "") + version,
       {bad},
       {},
       false},
      {"a control byte in a trailer's value",
       chunked("ctl", "\r\n", "X-T: a\001b\r\n") + version,
       {bad},
       {},
       false},
      {"a chunk size of 17 hex digits",
       post("Transfer-Encoding: chunked\r\n") + "00000000000000003\r\nabc\r\n0\r\n\r\n" + version,
       {bad},
       {},
       false},
      // Host and Expect as Go's server checks them, after the framing and the version.
      {"HTTP/1.1 without a Host",
       "GET /version HTTP/1.1\r\n" + auth + "\r\n" + version,
       {bad + ": missing required Host header"},
       {},
       false},
      {"HTTP/1.0 without a Host",
       "GET /version HTTP/1.0\r\n" + auth + "\r\n",
       {ok},
       {get_version},
       false},
      {"two Hosts, equal",
       "GET /version HTTP/1.1\r\nHost: x\r\nHost: x\r\n" + auth + "\r\n" + version,
       {bad},
       {},
       false},
      {"two Hosts beside a transfer coding Go does not serve",
       "POST /version HTTP/1.1\r\nHost: x\r\nhost: y\r\nTransfer-Encoding: gzip\r\n" + auth +
           "\r\n" + version,
       {bad},
       {},
       false},
      {"no Host beside a transfer coding Go does not serve",
       "POST /version HTTP/1.1\r\nTransfer-Encoding: gzip\r\n" + auth + "\r\n" + version,
       {"HTTP/1.1 501 Not Implemented"},
       {},
       false},
      {"Host: x/y",
       "GET /version HTTP/1.1\r\nHost: x/y\r\n" + auth + "\r\n" + version,
       {bad + ": malformed Host header"},
       {},
       false},
      {"Host: x y",
       "GET /version HTTP/1.1\r\nHost: x y\r\n" + auth + "\r\n" + version,
       {bad + ": malformed Host header"},
       {},
       false},
      {"a Host continued on a folded line",
       "GET /version HTTP/1.1\r\nHost: x\r\n y\r\n" + auth + "\r\n" + version,
       {bad + ": malformed Host header"},
       {},
       false},
      {"Host: [::1]:80 and every other byte Go takes in one",
       "GET /version HTTP/1.1\r\nHost: [::1]:80\r\n" + auth + "\r\n" +
           "GET /version HTTP/1.1\r\nHost: a!$%&'()*+,-.:;=_~\r\n" + auth + "\r\n",
       {ok, ok},
       {get_version, get_version},
       true},
      {"Expect: foo",
       "GET /version HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n" + auth + "\r\n" + version,
       {"HTTP/1.1 417 Expectation Failed"},
       {},
       false},
      {"Expect: 100-continue, then Expect: foo",
       "GET /version HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nExpect: foo\r\n" + auth +
           "\r\n" + version,
       {ok, ok},
       {get_version, get_version},
       true},
      {"Expect: foo 100-continue, with a body",
       [&] {
         std::string c = create("expect");
         return c.insert(c.find("\r\n\r\n") + 2, "Expect: foo 100-continue\r\n");
       }() +
           version,
       {"HTTP/1.1 100 Continue", created, ok},
       {post_created, get_version},
       true},
      // A length beside chunked: current Go refuses one it cannot read (Go 1.19 dropped it
      // unread).
      {"chunked beside Content-Length: abc",
       chunked("cl-abc", "\r\n", "", "Content-Length: abc\r\n") + version,
       {bad},
       {},
       false},
      {"chunked beside two lengths that differ",
       chunked("cl-two", "\r\n", "", "Content-Length: 1\r\nContent-Length: 2\r\n") + version,
       {bad},
       {},
       false},
      // Current Go refuses these too; Go 1.19 took them.
      {"a header of no name",
       "GET /version HTTP/1.1\r\nHost: x\r\n: x\r\n" + auth + "\r\n" + version,
       {bad},
       {},
       false},
      {"more than 16 KiB besides the data of a chunked body",
       post("Transfer-Encoding: chunked\r\n") +
           Lines("1;" + std::string(100, 'e') + "\r\nx\r\n", 200) + "0\r\n\r\n" + version,
       {bad},
       {},
       false},
      // The Connection header: the connection stays unless `close` is one of its tokens.
      {"Connection: closed is no close",
       "GET /version HTTP/1.1\r\nHost: x\r\nConnection: closed\r\n" + auth + "\r\n" + version,
       {ok, ok},
       {get_version, get_version},
       true},
      {"Connection: keep-alive on HTTP/1.1",
       "GET /version HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n" + auth + "\r\n",
       {ok},
       {get_version},
       true},
      // HTTP/1.0 keeps the connection only where its first Connection header holds
      // keep-alive, a close beside it notwithstanding; the answer says keep-alive.
      {"HTTP/1.0 with Connection: keep-alive twice on one connection",
       http10("Connection: keep-alive\r\n") + http10("Connection: keep-alive\r\n"),
       {ok, ok},
       {get_version, get_version},
       true},
      {"HTTP/1.0 with Connection: KEEP-ALIVE, TE",
       http10("Connection: KEEP-ALIVE, TE\r\n"),
       {ok},
       {get_version},
       true},
      {"HTTP/1.0 with Connection: keep-alive, close",
       http10("Connection: keep-alive, close\r\n"),
       {ok},
       {get_version},
       true},
      {"HTTP/1.0 with keep-alive on a second Connection line",
       http10("Connection: TE\r\nConnection: keep-alive\r\n") + version,
       {ok},
       {get_version},
       false},
      {"HTTP/1.0 without Connection", http10("") + version, {ok}, {get_version}, false},
      // Targets as Go's url.ParseRequestURI reads them: an absolute URI is served by its path
      // and query, whatever its Host; neither a path, `*` nor an absolute URI is 400.
      {"an absolute target",
       "GET http://x/version HTTP/1.1\r\nHost: y\r\n" + auth + "\r\n" +
           fmt::format("GET HTTP://x{}/victim HTTP/1.1\r\nHost: x\r\n{}\r\n", widgets, auth),
       {ok, ok},
       {get_version, "GET " + widgets + "/victim 200"},
       true},
      {"an absolute https target with userinfo, a port and a query, on HTTP/1.0",
       fmt::format("GET https://u:p@[::1]:8443{}?limit=1 HTTP/1.0\r\n{}\r\n", widgets, auth),
       {ok},
       {"GET " + widgets + " 200"},
       false},
      {"an absolute target still needs a Host on HTTP/1.1",
       "GET http://x/version HTTP/1.1\r\n" + auth + "\r\n" + version,
       {bad + ": missing required Host header"},
       {},
       false},
      {"a # and a second ? are kept in the target",
       "GET /version#f HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n" +
           "GET /version?a?b HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n",
       {"HTTP/1.1 404 Not Found", ok},
       {"GET /version#f 404", get_version},
       true},
      // An IPv6 zone may escape a byte it could hold as it is, a space or `%`.
      {"zones with escapes Go takes",
       request("GET http://[fe80::1%25en0]/version HTTP/1.1") +
           request("GET http://[fe80::1%25en%200]/version HTTP/1.1") +
           request("GET http://[fe80::1%25en0-%2D]/version HTTP/1.1") +
           request("GET http://[fe80::1%25en0%41%25]:80/version HTTP/1.1"),
       {ok, ok, ok, ok},
       {get_version, get_version, get_version, get_version},
       true},
      // Go's server answers OPTIONS * itself, before any handler (the token unasked): 200 with
      // no body, having read a body of up to 4 KiB; one longer closes the connection.
      {"OPTIONS *",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
       {ok},
       {"OPTIONS * 200"},
       true,
       nullptr,
       false,
       [](const std::string& answer) {
         EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
         EXPECT_EQ(answer.find("\r\nContent-Type: "), std::string::npos) << answer;
       }},
      {"OPTIONS * on HTTP/1.0", "OPTIONS * HTTP/1.0\r\n\r\n", {ok}, {"OPTIONS * 200"}, false},
      {"OPTIONS * with a body of 4 KiB",
       options(4096, false) + version,
       {ok, ok},
       {"OPTIONS * 200", get_version},
       true},
      {"OPTIONS * with a chunked body of 4 KiB",
       options(4096, true) + version,
       {ok, ok},
       {"OPTIONS * 200", get_version},
       true},
      {"OPTIONS * with a body of 4 KiB and a byte",
       options(4097, false) + version,
       {ok},
       {"OPTIONS * 200"},
       false},
      {"OPTIONS * with a chunked body of 4 KiB and a byte",
       options(4097, true) + version,
       {ok},
       {"OPTIONS * 200"},
       false},
      {"OPTIONS * with Expect: 100-continue reads the body",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc" +
           version,
       {"HTTP/1.1 100 Continue", ok, ok},
       {"OPTIONS * 200", get_version},
       true},
      {"OPTIONS * with Expect: 100-continue and a body of 4 KiB and a byte",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + body_of(4097, 0) + version,
       {"HTTP/1.1 100 Continue", ok},
       {"OPTIONS * 200"},
       false},
      // What an answer leaves of a body unread, as Go bounds it: a length of 256 KiB or more
      // left closes the connection; a chunked body keeps it while at most 256 KiB of data is
      // left, its framing not counted.
      {"a body of 256 KiB less a byte left unread",
       unread(262'143, 0) + version,
       {ok, ok},
       {get_version, get_version},
       true},
      {"a body of 256 KiB left unread", unread(262'144, 0) + version, {ok}, {get_version}, false},
      {"a body of 256 KiB and a byte left unread",
       unread(262'145, 0) + version,
       {ok},
       {get_version},
       false},
      {"a chunked body of 256 KiB less a byte left unread",
       unread(262'143, 1000) + version,
       {ok, ok},
       {get_version, get_version},
       true},
      {"a chunked body of 256 KiB left unread, in chunks of 1000",
       unread(262'144, 1000) + version,
       {ok, ok},
       {get_version, get_version},
       true},
      {"a chunked body of 256 KiB left unread, in one chunk",
       unread(262'144, 262'144) + version,
       {ok, ok},
       {get_version, get_version},
       true},
      {"a chunked body of 256 KiB and a byte left unread",
       unread(262'145, 1000) + version,
       {ok},
       {get_version},
       false},
      // An answer of unknown length to HTTP/1.0 (a watch) is not chunked: the lines as they
      // are, and the close ends it, even where the client asked to keep the connection.
      {"a watch on HTTP/1.0",
       http10_watch,
       {ok},
       {"GET /api/v1/namespaces 200"},
       false,
       nullptr,
       false,
       [](const std::string& answer) {
         size_t end = answer.find("\r\n\r\n");
         EXPECT_EQ(answer.substr(0, end).find("\r\nTransfer-Encoding: "), std::string::npos)
             << answer;
         std::vector<std::string> names;
         for (size_t at = end + 4; at < answer.size();) {
           size_t nl = answer.find('\n', at);
           ASSERT_NE(nl, std::string::npos) << "a line cut short: " << answer.substr(at);
           json line = json::parse(answer.substr(at, nl - at), nullptr, false);
           ASSERT_TRUE(line.is_object()) << answer.substr(at, nl - at);
           EXPECT_EQ(line.value("type", ""), "ADDED") << line;
           names.push_back(line["object"]["metadata"]["name"]);
           at = nl + 1;
         }
         EXPECT_EQ(names, (std::vector<std::string>{"default", "kube-public", "kube-system"}));
       }},
  };
  // Connection: close as Go reads it, in any case and anywhere among the tokens, alone and
  // with a request pipelined behind it that is never run.
  for (const char* value : {"Close", "CLOSE", "TE, close", "close, TE", "keep-alive, close",
                            "TE\r\nConnection: close", "TE,\r\n close", "x close"}) {
    std::string head =
        fmt::format("GET /version HTTP/1.1\r\nHost: x\r\nConnection: {}\r\n{}\r\n", value, auth);
    cases.push_back({fmt::format("Connection: {}", value), head, {ok}, {get_version}, false});
    cases.push_back({fmt::format("Connection: {}, pipelined", value),
                     head + version,
                     {ok},
                     {get_version},
                     false});
  }
  for (const char* target :
       {"*/version", "x/version", ":x", "1x://y/version", "/a%zz", "/a%4", "http://x{/version",
        "http://x:80a/version", "http://[::1/version", "http://x%41/version",
        "http://a{b@x/version", "http://x/a%zz",
        // A zone escaping a byte no host holds as it is.
        "http://[fe80::1%25en0%0A]/version", "http://[fe80::1%25en0%2F]/version",
        "http://[fe80::1%25en0%00]/version", "http://[fe80::1%25%C3%A9]/version",
        // Current Go refuses these too; Go 1.19 took them.
        "http://[x]/version", "http://a:b:80/version", "http://[fe80::1%25]/version"}) {
    cases.push_back({fmt::format("the target {}", target),
                     fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", target, auth) + version,
                     {bad},
                     {},
                     false});
  }
  ExpectConnectionsAnswered(cases);
}

// Each place where the README says this server departs from Go's, as it says it.
TEST(RequestBodyTest, TheDeparturesFromGoAreAsTheReadmeSaysThem) {
  const std::string widgets = testing::kWidgets;
  const std::string auth = "Authorization: Bearer sekrit\r\n";
  const std::string version = "GET /version HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n";
  const std::string ok = "HTTP/1.1 200 OK", bad = "HTTP/1.1 400 Bad Request";
  const std::string get_version = "GET /version 200";
  auto post = [&](const std::string& headers) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}Content-Type: application/json\r\n{}\r\n",
                       widgets, auth, headers);
  };
  // A create of `name`, chunked beside these headers.
  auto chunked = [&](const std::string& name, const std::string& headers,
                     const std::string& trailers) {
    std::string body = testing::Widget(name).dump();
    return post("Transfer-Encoding: chunked\r\n" + headers) +
           fmt::format("{:x}\r\n{}\r\n0\r\n{}\r\n", body.size(), body, trailers);
  };
  // A request of this line, with a Host and the token.
  auto request = [&](const std::string& line) { return line + "\r\nHost: x\r\n" + auth + "\r\n"; };
  std::string body = testing::Widget("crlf").dump();
  const std::vector<ConnectionRow> cases = {
      {"a head is judged once it is whole",
       "GET /version HTTP/1.1\r\nNo colon\r\n",
       {},
       {},
       false,
       nullptr,
       true},
      {"a method the HTTP library does not know",
       request("PROPFIND /version HTTP/1.1") + version,
       {bad},
       {},
       false},
      {"a version HTTP/1.2 to 1.9", request("GET /version HTTP/1.5") + version, {bad}, {}, false},
      {"CONNECT, which the HTTP library routes nowhere",
       request("CONNECT x:1 HTTP/1.1") + version,
       {bad, ok},
       {get_version},
       true},
      {"a request line over 8 KiB gets 414",
       request("GET /version?a=" + std::string(9000, 'a') + " HTTP/1.1") + version,
       {"HTTP/1.1 414 URI Too Long"},
       {},
       false},
      {"a CRLF after a POST is an empty request line",
       post(fmt::format("Content-Length: {}\r\n", body.size())) + body + "\r\n" + version,
       {"HTTP/1.1 201 Created", bad},
       {"POST " + widgets + " 201"},
       false},
      {"a trailer line must end in CRLF",
       chunked("lf-trailer", "", "X-T: 1\n") + version,
       {bad},
       {},
       false},
      {"a chunk size of 2^63 or more is refused",
       post("Transfer-Encoding: chunked\r\n") + "8000000000000000\r\n" + version,
       {bad},
       {},
       false},
      {"a chunked body beside a Content-Length closes the connection after the answer",
       chunked("te-cl", "Content-Length: 1\r\n", "") + version,
       {"HTTP/1.1 201 Created"},
       {"POST " + widgets + " 201"},
       false},
      {"the 417 carries no Date, and says HTTP/1.1 to HTTP/1.0",
       "GET /version HTTP/1.0\r\nExpect: foo\r\n" + auth + "\r\n",
       {"HTTP/1.1 417 Expectation Failed"},
       {},
       false,
       nullptr,
       false,
       [](const std::string& answer) {
         EXPECT_EQ(answer.find("\r\nDate: "), std::string::npos) << answer;
       }},
      {"every other status line says HTTP/1.1 too",
       "GET /version HTTP/1.0\r\nConnection: keep-alive\r\n" + auth + "\r\n",
       {ok},
       {get_version},
       true},
      {"an absolute target without a path is served as /",
       request("GET http://x HTTP/1.1") + request("GET x:y HTTP/1.1"),
       {ok, ok},
       {"GET / 200", "GET / 200"},
       true},
  };
  ExpectConnectionsAnswered(cases);
}

// Where a chunked body ends, and which ones are refused.
TEST(RequestBodyTest, ChunkedBodiesEndWhereTheirFramingSays) {
  struct Case {
    const char* name;
    std::string body;  // followed by "NEXT"
    bool ends;         // false: refused
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", true},
      {"sizes in hex, upper and lower case, leading zeros",
       "a\r\n0123456789\r\n0B\r\n0123456789a\r\n000\r\n\r\n", true},
      {"blanks after the size, extensions", "5 \t\r\nhello\r\n5;a=b \r\nhello\r\n0;x\r\n\r\n",
       true},
      {"trailers", "5\r\nhello\r\n0\r\nX-A: b\r\nX-C: d\r\n\r\n", true},
      {"no size", "\r\nhello\r\n0\r\n\r\n", false},
      {"not hex", "g\r\n", false},
      {"a bare LF after the size", "5\nhello\r\n0\r\n\r\n", false},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", false},
      {"a size of 2^63", "8000000000000000\r\n", false},
      {"a size line over 4 KiB", "5;" + std::string(5000, 'e') + "\r\n", false},
      // Go's chunked reader: blanks end a size or are refused, its buffer of 4 KiB holds the
      // line with its CRLF, a size has at most 16 digits, and a CR is only a line's end.
      {"a blank before an extension", "5 ;a\r\nhello\r\n0\r\n\r\n", false},
      {"a blank before the size", " 5\r\nhello\r\n0\r\n\r\n", false},
      {"a size line of 4094 bytes", "5;" + std::string(4092, 'e') + "\r\nhello\r\n0\r\n\r\n", true},
      {"a size line of 4095 bytes", "5;" + std::string(4093, 'e') + "\r\n", false},
      {"16 digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", true},
      {"17 digits", "00000000000000005\r\nhello\r\n0\r\n\r\n", false},
      {"a CR in an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", false},
      {"an extension of any other bytes", std::string("5;a\0\x7f\xff\r\nhello\r\n0\r\n\r\n", 20),
       true},
      {"a bare LF after the last size", "5\r\nhello\r\n0\n\r\n", false},
      // What a body carries besides its data, as Go bounds it.
      {"one byte a chunk", Lines("1\r\nx\r\n", 5000) + "0\r\n\r\n", true},
      {"a long extension on every one-byte chunk",
       Lines("1;" + std::string(100, 'e') + "\r\nx\r\n", 200) + "0\r\n\r\n", false},
      // Trailers as textproto reads a header, within Go's 4 KiB.
      {"a folded trailer, a blank in a name", "0\r\nX-A: b\r\n \tc\r\nX B: d\r\n\r\n", true},
      {"a trailer without a colon", "0\r\nX-A b\r\n\r\n", false},
      {"a first trailer that starts with a blank", "0\r\n X-A: b\r\n\r\n", false},
      {"a trailer of no name", "0\r\n: b\r\n\r\n", false},
      {"a control byte in a trailer's name", "0\r\nX\tA: b\r\n\r\n", false},
      {"a control byte in a trailer's value", "0\r\nX-A: b\x7f\r\n\r\n", false},
      {"a trailer ending in a bare LF", "0\r\nX-A: b\n\r\n", false},
      {"a trailer section of 4096 bytes", "0\r\nX: " + std::string(4089, 'a') + "\r\n\r\n", true},
      {"a trailer section of 4097 bytes", "0\r\nX: " + std::string(4090, 'a') + "\r\n\r\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string bytes = tc.body + "NEXT";
    // Whole, and a byte at a time: the same end.
    for (size_t step : {bytes.size(), size_t{1}}) {
      ChunkedScanner scan;
      size_t taken = 0;
      for (size_t at = 0; at < bytes.size() && !scan.Done() && !scan.Failed(); at += step) {
        std::string piece = bytes.substr(at, step);
        size_t kept = 0;
        size_t k = scan.FeedWithoutTrailers(piece.data(), piece.size(), kept);
        taken += k;
        if (k < piece.size()) break;
      }
      EXPECT_EQ(scan.Done(), tc.ends);
      EXPECT_EQ(scan.Failed(), !tc.ends);
      if (tc.ends) {
        EXPECT_EQ(taken, tc.body.size());
      }
    }
  }
}

// How a head frames its body, Go's rules: the chunked coding wins over a length beside it,
// and is the only coding; HTTP/1.0 has none.
TEST(RequestBodyTest, FramingIsReadAsGoReadsIt) {
  using Kind = BodyFraming::Kind;
  struct Case {
    const char* headers;
    Kind kind;
    uint64_t length;
    int refusal;
    bool expect_continue = false;
    bool close_after = false;
    const char* version = "HTTP/1.1";
  };
  const Case cases[] = {
      {"", Kind::kNone, 0, 0},
      {"Content-Length: 12\r\n", Kind::kLength, 12, 0},
      {"content-length:  12 \r\nContent-Length: 12\r\n", Kind::kLength, 12, 0},
      {"Content-Length: 012\r\n", Kind::kLength, 12, 0},
      {"Content-Length: 12\r\nContent-Length: 13\r\n", Kind::kNone, 0, 400},
      {"Content-Length: 12x\r\n", Kind::kNone, 0, 400},
      {"Content-Length: -1\r\n", Kind::kNone, 0, 400},
      {"Content-Length: +1\r\n", Kind::kNone, 0, 400},
      {"Content-Length: 1, 1\r\n", Kind::kNone, 0, 400},
      {"Content-Length: 9223372036854775808\r\n", Kind::kNone, 0, 400},
      {"Content-Length: 9223372036854775807\r\n", Kind::kLength, 9223372036854775807u, 0},
      {"Content-Length:\r\n", Kind::kNone, 0, 400},
      {"Transfer-Encoding: Chunked\r\n", Kind::kChunked, 0, 0},
      // The length beside chunked is dropped, and the connection closes after the answer.
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", Kind::kChunked, 0, 0, false, true},
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", Kind::kChunked, 0, 0, false, true},
      // It is still read: one that is no number is refused.
      {"Transfer-Encoding: chunked\r\nContent-Length: x\r\n", Kind::kNone, 0, 400},
      {"Transfer-Encoding: gzip, chunked\r\n", Kind::kNone, 0, 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", Kind::kNone, 0, 501},
      {"Transfer-Encoding: identity\r\n", Kind::kNone, 0, 501},
      {"Transfer-Encoding: gzip\r\nContent-Length: x\r\n", Kind::kNone, 0, 501},
      // HTTP/1.0 has no transfer codings: the length frames the body, or nothing does.
      {"Transfer-Encoding: chunked\r\n", Kind::kNone, 0, 0, false, false, "HTTP/1.0"},
      {"Transfer-Encoding: gzip\r\nContent-Length: 3\r\n", Kind::kLength, 3, 0, false, false,
       "HTTP/1.0"},
      {"Expect: 100-continue\r\nContent-Length: 3\r\n", Kind::kLength, 3, 0, true},
      {"Expect: foo, 100-CONTINUE\r\nTransfer-Encoding: chunked\r\n", Kind::kChunked, 0, 0, true},
      // Nothing to wait for.
      {"Expect: 100-continue\r\nContent-Length: 0\r\n", Kind::kLength, 0, 0, false},
      {"Expect: 100-continue\r\n", Kind::kNone, 0, 0, false},
      // HTTP/1.0 has no 100 Continue.
      {"Expect: 100-continue\r\nContent-Length: 3\r\n", Kind::kLength, 3, 0, false, false,
       "HTTP/1.0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.version, tc.headers));
    for (const char* end : {"\r\n", "\n"}) {
      std::string head = fmt::format("POST / {}\r\nHost: x\r\n{}\r\n", tc.version, tc.headers);
      if (std::string_view(end) == "\n") {
        for (size_t at; (at = head.find("\r\n")) != std::string::npos;) head.replace(at, 2, "\n");
      }
      ASSERT_EQ(HeadEnd(head), head.size());
      HeadReading r = ReadRequestHead(head);
      EXPECT_EQ(r.refusal, tc.refusal);
      if (r.refusal != 0) continue;
      EXPECT_EQ(r.framing.kind, tc.kind);
      EXPECT_EQ(r.framing.length, tc.length);
      EXPECT_EQ(r.framing.expect_continue, tc.expect_continue);
      EXPECT_EQ(r.framing.close_after, tc.close_after);
      // The library is given the framing read here, once.
      LibraryHead lib = ForLibrary(r);
      size_t lengths = 0, codings = 0;
      for (size_t at = 0; (at = lib.text.find("Content-Length: ", at)) != std::string::npos; ++at)
        ++lengths;
      for (size_t at = 0; (at = lib.text.find("Transfer-Encoding: ", at)) != std::string::npos;
           ++at)
        ++codings;
      EXPECT_EQ(lengths, tc.kind == Kind::kLength ? 1u : 0u) << lib.text;
      EXPECT_EQ(codings, tc.kind == Kind::kChunked ? 1u : 0u) << lib.text;
    }
  }
}

// Trailers are read and dropped: what the library reads is the body without them.
TEST(RequestBodyTest, TrailersAreKeptFromTheLibrary) {
  const std::string body = "5\r\nhello\r\n0\r\nX-A: b\r\n c\r\nX-Checksum: 12\r\n\r\n";
  for (size_t step : {body.size(), size_t{1}, size_t{7}}) {
    SCOPED_TRACE(step);
    ChunkedScanner scan;
    std::string seen;
    for (size_t at = 0; at < body.size() && !scan.Done(); at += step) {
      std::string piece = body.substr(at, step);
      size_t kept = 0;
      EXPECT_EQ(scan.FeedWithoutTrailers(piece.data(), piece.size(), kept), piece.size());
      seen.append(piece.data(), kept);
    }
    EXPECT_TRUE(scan.Done());
    EXPECT_EQ(seen, "5\r\nhello\r\n0\r\n\r\n");
  }
}

}  // namespace
}  // namespace trelvix::devserver
