// Request heads and bodies as the server bounds them, over raw sockets: a client chooses the
// bytes and the pace. The bounds in time are set small; every wait is on the server's answer
// or close, never on a clock.

#include "devserver/request_head.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "devserver/server.h"
#include "devserver/test_http.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;

// One client connection, closed at the end.
class Raw {
 public:
  explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() { ::close(fd_); }
  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Sends `first`, then one byte of `trickle` each time `pace_ms` pass without a word from
  // the server, until the server answers or closes. What it answered, and whether all of
  // `trickle` went out first (the server never cut it short).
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
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // One answer with a Content-Length, on a connection kept open.
  std::string ReadAnswer() {
    std::string out;
    char buf[65536];
    while (true) {
      size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t at = out.find("Content-Length: ");
        size_t length = at < end ? std::stoul(out.substr(at + 16)) : 0;
        if (out.size() >= end + 4 + length) return out;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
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
      {"a head over 1 MiB by one byte gets 431",
       [&](Raw& c) {
         std::string head = version + auth + "\r\n";
         head.insert(head.size() - 2,
                     "X-A: " + std::string(kMaxHeaderBytes + 1 - head.size() - 7, 'b') + "\r\n");
         EXPECT_EQ(head.size(), kMaxHeaderBytes + 1);
         std::thread sender([&] { c.Send(head); });
         std::string answer = c.ReadToEnd();
         sender.join();
         return answer;
       },
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a head of exactly 1 MiB is served",
       [&](Raw& c) {
         std::string head = version + auth + "\r\n";
         head.insert(head.size() - 2,
                     "X-A: " + std::string(kMaxHeaderBytes - head.size() - 7, 'b') + "\r\n");
         EXPECT_EQ(head.size(), kMaxHeaderBytes);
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
       [](const std::string& answer) { EXPECT_EQ(BodyOf(answer)["major"], "1"); }},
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
                                 {"X-A", std::string(kMaxHeaderBytes - kToken.size(), 'b')}});
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 431);
}

// Lines too long for the library are set aside with every other line of their name, so
// that the headers of that name keep their order; the rest reach the library as sent.
TEST(RequestHeadTest, LongLinesAreSetAsideWithTheirName) {
  std::string long_value(5000, 'v');
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: first\r\nx-long: " + long_value +
                     "\r\nX-Other: o\r\nX-Long:  last%41 \t\r\nno colon " + long_value + "\r\n\r\n";
  ASSERT_EQ(HeadEnd(head), head.size());
  LibraryHead lib = ForLibrary(head);
  EXPECT_EQ(lib.text, "GET / HTTP/1.1\r\nHost: x\r\nX-Other: o\r\n\r\n");
  using Header = std::pair<std::string, std::string>;
  // Values as the library reads short ones: blanks around them dropped, %XX decoded.
  EXPECT_EQ(lib.set_aside, (std::vector<Header>{
                               {"X-Long", "first"}, {"x-long", long_value}, {"X-Long", "lastA"}}));
  httplib::Request req;
  PutBack(lib, req);
  EXPECT_EQ(req.get_header_value("X-Long", 0), "first");
  EXPECT_EQ(req.get_header_value("X-Long", 2), "lastA");
}

}  // namespace
}  // namespace trelvix::devserver
