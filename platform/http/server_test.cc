/*
 * Runs real servers on the loopback interface and probes them with an HTTP client or bare sockets.
 * The servers that are probed ask for port 0, so they need no fixed free port, and the tests read
 * the chosen one back. The cases cover address parsing, failures reported by Listen, and a Stop
 * that frees the port whether or not Start was called.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trelvix::http {
namespace {

using ::testing::HasSubstr;

// A connect succeeds once the kernel queues it, so true means the port is listening, not that a
// thread is serving.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

TEST(SplitHostPortTest, Forms) {
  struct Case {
    std::string_view in;
    std::string host;
    int port;
    std::string error;  // empty: success
  } cases[] = {
      {"localhost:10001", "localhost", 10001, ""},
      {"127.0.0.1:6060", "127.0.0.1", 6060, ""},
      {":6060", "0.0.0.0", 6060, ""},
      {"[::1]:0", "::1", 0, ""},
      {"localhost", "", 0, "address localhost: missing port in address"},
      {"::1:80", "", 0, "address ::1:80: too many colons in address"},
      {"[::1:80", "", 0, "address [::1:80: missing ']' in address"},
      {"host:http", "", 0, "address host:http: invalid port \"http\""},
      {"host:70000", "", 0, "address host:70000: invalid port \"70000\""},
      {"host:", "", 0, "address host:: invalid port \"\""},
  };
  // A case with an error text expects failure; its host and port are not looked at.
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().What();
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

TEST(ServerTest, ServesBetweenStartAndStop) {
  auto s = Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(s) << s.error().What();
  auto& srv = **s;
  ASSERT_GT(srv.port(), 0);
  EXPECT_EQ(srv.BoundAddress(), fmt::format("127.0.0.1:{}", srv.port()));
  // Handlers go in before Start, while no other thread uses the router.
  srv.router().Get("/hi", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  srv.Start();
  httplib::Client c("127.0.0.1", srv.port());
  auto res = c.Get("/hi");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
  ASSERT_TRUE(srv.Stop());
  // A refused connection shows that the listening socket is closed.
  EXPECT_FALSE(Accepts(srv.port()));
  EXPECT_TRUE(srv.Stop());  // twice is fine
}

TEST(ServerTest, BusyAddressFailsAtListen) {
  auto first = Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(first);
  // first stays alive and holds the port while the second Listen tries the same address.
  std::string addr = (*first)->BoundAddress();
  auto second = Server::Listen(addr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), fmt::format("listen tcp {}: bind: Address already in use", addr));
}

TEST(ServerTest, MalformedAddressFailsAtListen) {
  auto s = Server::Listen("nowhere");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "listen tcp nowhere: address nowhere: missing port in address");
}

TEST(ServerTest, StopWithoutStartReleasesThePort) {
  // Kept outside the block so the port can be tried again once the server is destroyed.
  int port;
  {
    auto s = Server::Listen("127.0.0.1:0");
    ASSERT_TRUE(s);
    port = (*s)->port();
    EXPECT_TRUE(Accepts(port));  // listening from construction
    ASSERT_TRUE((*s)->Stop());
    EXPECT_FALSE(Accepts(port));
  }
  auto again = Server::Listen(fmt::format("127.0.0.1:{}", port));
  EXPECT_TRUE(again) << again.error().What();
}

TEST(ServerTest, StopFromAnotherThreadWithIdleConnection) {
  // The one-second read timeout bounds how long the server waits for the silent client; one
  // request per connection keeps it from waiting for a second.
  auto s = Server::Listen("127.0.0.1:0", {.read_timeout = std::chrono::seconds(1),
                                          .keep_alive_max_count = 1});
  ASSERT_TRUE(s);
  (*s)->Start();
  // A client that connects and sends nothing must not hold Stop for long.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>((*s)->port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  std::thread stopper([&] { EXPECT_TRUE((*s)->Stop()); });
  stopper.join();
  // Closed only after Stop has returned, so the client stays connected and silent throughout.
  close(fd);
  EXPECT_FALSE(Accepts((*s)->port()));
}

}  // namespace
}  // namespace trelvix::http
