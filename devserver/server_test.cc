/*
 * Runs real servers inside the test process and talks to them over HTTP and HTTPS. The fixture
 * covers the ordinary API: discovery, writes, error bodies, faults, restart, compression and body
 * limits. Tests that need their own options, such as a token, TLS, a connection limit or a taken
 * port, build a DevServer themselves and start it before they make a client, since the URL holds
 * the real port only after Start. The tests with many connections use threads, and wait for a
 * known state before they check or go on.
 */
#include "devserver/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include "devserver/connections.h"
#include "devserver/kubeconfig.h"
#include "devserver/object_meta.h"
#include "devserver/request_router.h"
#include "devserver/test_http.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;
using testing::Body;
using testing::kWidgets;
using testing::Widget;

// Gives each test a fresh server on a free port and a client for it. The ASSERT in SetUp keeps a
// test from running against a server that did not start.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    client_ = std::make_unique<httplib::Client>(server_.Url());
  }
  // Declared before client_, so the client is destroyed first and its connection is closed by the
  // time the server stops.
  DevServer server_{testing::WidgetServer()};
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(ServerTest, Discovery) {
  auto version = Body(client_->Get("/version"));
  EXPECT_EQ(version["major"], "1");
  // The braces make a JSON array: the answer must be ["v1"], not the string "v1".
  EXPECT_EQ(Body(client_->Get("/api"))["versions"], json({"v1"}));

  auto core = Body(client_->Get("/api/v1"));
  EXPECT_EQ(core["resources"][0]["name"], "namespaces");
  EXPECT_EQ(core["resources"][0]["namespaced"], false);

  auto groups = Body(client_->Get("/apis"));
  ASSERT_EQ(groups["groups"].size(), 1u);
  EXPECT_EQ(groups["groups"][0]["name"], "example.test");
  EXPECT_EQ(groups["groups"][0]["preferredVersion"]["groupVersion"], "example.test/v1");
  EXPECT_EQ(Body(client_->Get("/apis/example.test"))["kind"], "APIGroup");

  auto resources = Body(client_->Get("/apis/example.test/v1"));
  EXPECT_EQ(resources["groupVersion"], "example.test/v1");
  ASSERT_EQ(resources["resources"].size(), 1u);
  const json& w = resources["resources"][0];
  EXPECT_EQ(w["name"], "widgets");
  EXPECT_EQ(w["singularName"], "widget");
  EXPECT_EQ(w["kind"], "Widget");
  EXPECT_EQ(w["shortNames"], json({"wd"}));
  EXPECT_EQ(w["namespaced"], true);
  for (const char* verb : {"create", "delete", "get", "list", "patch", "update", "watch"}) {
    // Each verb is looked up by itself, so neither the order nor further verbs matter.
    EXPECT_NE(std::find(w["verbs"].begin(), w["verbs"].end(), verb), w["verbs"].end()) << verb;
  }
  auto openapi = Body(client_->Get("/openapi/v3"));
  EXPECT_TRUE(openapi["paths"].contains("apis/example.test/v1"));
  // The group exists but has no v2, so an unknown version must not fall back to v1.
  EXPECT_EQ(client_->Get("/apis/example.test/v2")->status, 404);
}

TEST_F(ServerTest, RoundTrip) {
  auto created = client_->Post(kWidgets, Widget("w1").dump(), "application/json");
  ASSERT_EQ(created->status, 201);
  json w = Body(created);

  auto patched = client_->Patch(std::string(kWidgets) + "/w1",
                                R"({"spec":{"size":2},"metadata":{"labels":{"a":"b"}}})",
                                "application/merge-patch+json");
  ASSERT_EQ(patched->status, 200) << patched->body;
  // The object was created with generation 1, and the change to its spec raises that by one.
  EXPECT_EQ(Body(patched)["metadata"]["generation"], 2);

  auto jpatched = client_->Patch(std::string(kWidgets) + "/w1",
                                 R"([{"op":"add","path":"/spec/color","value":"red"}])",
                                 "application/json-patch+json");
  ASSERT_EQ(jpatched->status, 200) << jpatched->body;
  // The replacement below starts from this answer, and so carries the current resourceVersion. One
  // from before the patch would be a conflict.
  json current = Body(jpatched);
  EXPECT_EQ(current["spec"]["color"], "red");

  current["spec"]["size"] = 3;
  auto replaced = client_->Put(std::string(kWidgets) + "/w1", current.dump(), "application/json");
  ASSERT_EQ(replaced->status, 200) << replaced->body;

  // %3D is an encoded "=", so the selector reads a=b. The path names no namespace and lists all of
  // them; the label was set by the merge patch above.
  auto all = Body(client_->Get("/apis/example.test/v1/widgets?labelSelector=a%3Db"));
  ASSERT_EQ(all["items"].size(), 1u);
  EXPECT_EQ(all["items"][0]["spec"]["size"], 3);
  auto by_field = Body(client_->Get(std::string(kWidgets) + "?fieldSelector=metadata.name%3Dnope"));
  EXPECT_TRUE(by_field["items"].empty());

  auto deleted = client_->Delete(std::string(kWidgets) + "/w1");
  ASSERT_EQ(deleted->status, 200);
  EXPECT_EQ(client_->Get(std::string(kWidgets) + "/w1")->status, 404);
  // The default namespace is there although the test never created it.
  EXPECT_EQ(Body(client_->Get("/api/v1/namespaces/default"))["status"]["phase"], "Active");
}

TEST_F(ServerTest, ErrorsAreStatusBodies) {
  ASSERT_EQ(client_->Post(kWidgets, Widget("w1").dump(), "application/json")->status, 201);
  json stale = Widget("w1");
  // The version of an object no longer current, which turns the update into a 409.
  stale["metadata"]["resourceVersion"] = "1";
  const std::string item = std::string(kWidgets) + "/w1";
  // The calls are lambdas, so they run one by one in the loop, after w1 exists. Each must give a
  // complete Status whose code agrees with the HTTP status, and a message that is not empty.
  struct Case {
    const char* what;
    std::function<httplib::Result()> call;
    int code;
    const char* reason;
  } cases[] = {
      {"get missing", [&] { return client_->Get(std::string(kWidgets) + "/nope"); }, 404,
       "NotFound"},
      {"create twice",
       [&] { return client_->Post(kWidgets, Widget("w1").dump(), "application/json"); }, 409,
       "AlreadyExists"},
      {"stale update", [&] { return client_->Put(item, stale.dump(), "application/json"); }, 409,
       "Conflict"},
      {"no name", [&] { return client_->Post(kWidgets, Widget("").dump(), "application/json"); },
       422, "Invalid"},
      {"malformed", [&] { return client_->Post(kWidgets, "{\"a\":", "application/json"); }, 400,
       "BadRequest"},
      {"post on item", [&] { return client_->Post(item, "{}", "application/json"); }, 405,
       "MethodNotAllowed"},
      {"strategic merge",
       [&] { return client_->Patch(item, "{}", "application/strategic-merge-patch+json"); }, 415,
       "UnsupportedMediaType"},
      {"yaml body", [&] { return client_->Post(kWidgets, "a: b", "application/yaml"); }, 415,
       "UnsupportedMediaType"},
      {"unknown resource", [&] { return client_->Get("/apis/example.test/v1/gadgets"); }, 404,
       "NotFound"},
      {"name not UTF-8", [&] { return client_->Get(std::string(kWidgets) + "/%ff"); }, 404,
       "NotFound"},
      {"bad limit", [&] { return client_->Get(std::string(kWidgets) + "?limit=x"); }, 400,
       "BadRequest"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    // An empty result means that no answer came at all; reading its status would be undefined.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.code) << c.what;
    json body = Body(r);
    EXPECT_EQ(body["kind"], "Status") << c.what;
    EXPECT_EQ(body["apiVersion"], "v1") << c.what;
    EXPECT_EQ(body["status"], "Failure") << c.what;
    EXPECT_EQ(body["code"], c.code) << c.what;
    EXPECT_EQ(body["reason"], c.reason) << c.what;
    EXPECT_FALSE(body["message"].get<std::string>().empty()) << c.what;
  }
}

TEST_F(ServerTest, FailNextAnswersMatchingRequestsThenStops) {
  server_.FailNext(
      {.method = "GET", .path = ".*/widgets", .count = 2, .code = 429, .retry_after_seconds = 3});
  // The rule has a count of 2: the first two lists get 429, and the third, after the loop, passes.
  // The wait is given twice, in the header for HTTP clients and in the details of the Status.
  for (int i = 0; i < 2; ++i) {
    auto r = client_->Get(kWidgets);
    ASSERT_EQ(r->status, 429);
    EXPECT_EQ(r->get_header_value("Retry-After"), "3");
    EXPECT_EQ(Body(r)["details"]["retryAfterSeconds"], 3);
    EXPECT_EQ(Body(r)["reason"], "TooManyRequests");
  }
  EXPECT_EQ(client_->Get(kWidgets)->status, 200);

  // Without a path the rule matches any PUT. The GET in between must neither be answered by it nor
  // use it up.
  server_.FailNext({.method = "PUT", .code = 500});
  EXPECT_EQ(client_->Get(kWidgets)->status, 200);  // other methods pass
  EXPECT_EQ(client_->Put(std::string(kWidgets) + "/x", "{}", "application/json")->status, 500);

  server_.SetUnavailable(true);
  EXPECT_EQ(client_->Get("/version")->status, 503);
  // ClearFaults also ends the unavailable mode, not just the rules.
  server_.ClearFaults();
  EXPECT_EQ(client_->Get("/version")->status, 200);

  auto log = server_.Requests();
  ASSERT_FALSE(log.empty());
  // A request is logged before its answer leaves, so the last GET is already at the end of the
  // log.
  EXPECT_EQ(log.back().path, "/version");
  EXPECT_EQ(log.back().status, 200);
}

TEST_F(ServerTest, DelayedResponsesOutlastAShortClientTimeout) {
  server_.SetResponseDelay(std::chrono::milliseconds(1500));
  httplib::Client impatient(server_.Url());
  // The second argument is in microseconds: 200 * 1000 is 200 ms, well under the delay of 1500 ms,
  // so the client gives up first.
  impatient.set_read_timeout(0, 200 * 1000);
  EXPECT_FALSE(impatient.Get("/version"));
  // Affects only requests that arrive from now on; the one given up above has already read its
  // delay.
  server_.SetResponseDelay(std::chrono::milliseconds(0));
  EXPECT_EQ(client_->Get("/version")->status, 200);
}

TEST_F(ServerTest, RestartKeepsPortAndObjects) {
  ASSERT_EQ(client_->Post(kWidgets, Widget("w1").dump(), "application/json")->status, 201);
  int port = server_.Port();
  server_.Stop();
  EXPECT_FALSE(client_->Get("/version"));  // refused while stopped
  // The old client is used again on purpose: it reconnects to the same URL, which works only if
  // the port was kept.
  ASSERT_TRUE(server_.Start());
  EXPECT_EQ(server_.Port(), port);
  EXPECT_EQ(client_->Get(std::string(kWidgets) + "/w1")->status, 200);
}

// Unpacks a whole gzip body, and fails the test if the data is damaged or cut short.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window, 32 KiB, and adding 16 makes zlib accept only the gzip format, so a
  // plain zlib stream fails.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int r = Z_OK;
  // Each round fills the buffer at most once. Truncated input ends the loop too, with Z_BUF_ERROR
  // once no progress is possible, and the check below then fails.
  while (r == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(r, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

// Only large whole answers are compressed, and only for a client that accepts gzip; the
// library's own compression of every JSON answer stays off.
TEST_F(ServerTest, CompressesOnlyLargeAnswersForClientsThatAcceptGzip) {
  // A hundred objects with 2000 bytes of note each make over 200000 bytes, past the 131072 that
  // the test counts as large.
  const std::string note(2000, 'n');
  for (int i = 0; i < 100; ++i) {
    json w = Widget("w" + std::to_string(i));
    w["metadata"]["annotations"] = {{"note", note}};
    ASSERT_EQ(client_->Post(kWidgets, w.dump(), "application/json")->status, 201);
  }
  httplib::Client raw(server_.Url());
  // Without this the client would unpack the body itself, and the test could not see what was
  // sent.
  raw.set_decompress(false);
  raw.set_compress(false);
  // The uncompressed list serves as the reference for the cases below.
  auto plain = raw.Get(kWidgets, {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(plain);
  ASSERT_GE(plain->body.size(), 128u * 1024);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  json want = json::parse(plain->body);
  ASSERT_EQ(want["items"].size(), 100u);

  struct Case {
    std::string name, accept, path;
    bool gzip;
  };
  // The last two ask for gzip but have small answers, so size alone must decide there. With q=0
  // the client names gzip only to refuse it.
  const std::vector<Case> cases = {
      {"large list, gzip", "gzip, deflate", kWidgets, true},
      {"large list, any", "*", kWidgets, true},
      {"large list, upper case", "GZIP", kWidgets, true},
      {"large list, gzip refused", "gzip;q=0, identity", kWidgets, false},
      {"large list, deflate only", "deflate", kWidgets, false},
      {"small list", "gzip", std::string(kWidgets) + "?limit=1", false},
      {"small object", "gzip", std::string(kWidgets) + "/w1", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = raw.Get(tc.path, {{"Accept-Encoding", tc.accept}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->get_header_value("Content-Encoding"), tc.gzip ? "gzip" : "");
    std::string body = tc.gzip ? Gunzip(r->body) : r->body;
    json got = json::parse(body, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << body.substr(0, 200);
    // Only the full lists can be compared with the reference; the other paths return a single
    // object or one page.
    if (tc.path == kWidgets) {
      EXPECT_EQ(got["items"], want["items"]);
    }
  }

  // A watch stream is never compressed: its events must arrive as they happen.
  httplib::Client watcher(server_.Url());
  watcher.set_decompress(false);
  watcher.set_read_timeout(5, 0);
  // Starts as a value that no server sends, so the check below also fails if the headers never
  // arrived.
  std::string head_encoding = "unset";
  std::string first;
  auto w = watcher.Get(
      std::string(kWidgets) + "?watch=1", {{"Accept-Encoding", "gzip"}},
      [&](const httplib::Response& res) {
        head_encoding = res.get_header_value("Content-Encoding");
        return true;
      },
      [&](const char* data, size_t n) {
        first.append(data, n);
        // Returning false ends the watch as soon as one whole line is in. Otherwise the stream
        // would go on until a timeout.
        return first.find('\n') == std::string::npos;
      });
  EXPECT_EQ(head_encoding, "");
  json event = json::parse(first.substr(0, first.find('\n')), nullptr, false);
  EXPECT_EQ(event["type"], "ADDED");
}

TEST(ServerAuthTest, BearerToken) {
  ServerOptions o = testing::WidgetServer();
  o.token = "s3cret";
  DevServer server(o);
  ASSERT_TRUE(server.Start());
  httplib::Client client(server.Url());
  auto none = client.Get("/version");
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(Body(none)["reason"], "Unauthorized");
  // A token that is right but one character short must be refused like any other wrong one.
  client.set_bearer_token_auth("s3cre");
  EXPECT_EQ(client.Get("/version")->status, 401);
  client.set_bearer_token_auth("s3cret");
  EXPECT_EQ(client.Get("/version")->status, 200);
}

TEST(ServerTlsTest, ClientVerifiesWithTheCaOfTheKubeconfig) {
  ServerOptions o = testing::WidgetServer();
  o.tls = true;
  // The colon, the hash and the quotes have a meaning in YAML, so this token survives only if the
  // kubeconfig quotes it properly.
  o.token = "tok: with # yaml \"specials\"";
  DevServer server(o);
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Url().starts_with("https://127.0.0.1:"));

  YAML::Node kc = YAML::Load(server.Kubeconfig());
  EXPECT_EQ(kc["current-context"].as<std::string>(), "trelvix-dev");
  EXPECT_EQ(kc["clusters"][0]["cluster"]["server"].as<std::string>(), server.Url());
  EXPECT_EQ(kc["users"][0]["user"]["token"].as<std::string>(), o.token);
  std::string ca;
  ASSERT_TRUE(Base64Decode(
      kc["clusters"][0]["cluster"]["certificate-authority-data"].as<std::string>(), ca));
  // The decoded data must be the same bytes as CaPem, and the client below trusts nothing but this
  // copy.
  EXPECT_EQ(ca, server.CaPem());

  BIO* bio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to the certificate, so the test can free its own right
  // after.
  X509_STORE_add_cert(store, cert);
  X509_free(cert);
  BIO_free(bio);
  httplib::SSLClient client("127.0.0.1", server.Port());
  client.set_ca_cert_store(store);  // the client owns it now
  client.enable_server_certificate_verification(true);
  client.set_bearer_token_auth(o.token);
  auto r = client.Get("/version");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);

  // Another server's CA does not verify this one.
  ServerOptions other = testing::WidgetServer();
  other.tls = true;
  DevServer second(other);
  ASSERT_TRUE(second.Start());
  // Each server makes its own CA, so trusting one says nothing about another.
  EXPECT_NE(second.CaPem(), server.CaPem());
}

TEST(ServerKubeconfigTest, WrittenFileIsPrivate) {
  DevServer server(testing::WidgetServer());
  ASSERT_TRUE(server.Start());
  std::string path = ::testing::TempDir() + "/devserver-kubeconfig";
  ASSERT_TRUE(server.WriteKubeconfig(path));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, as it can hold the bearer token.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(YAML::LoadFile(path)["clusters"][0]["cluster"]["server"].as<std::string>(),
            server.Url());
  // A missing directory is reported as an error, and is not created.
  EXPECT_FALSE(server.WriteKubeconfig("/nonexistent-dir/kc"));
}

// Names planted where the file and its temporary go are replaced, never written through: the
// file behind a link keeps its bytes, and a FIFO is not opened (which would block).
TEST(ServerKubeconfigTest, PlantedNamesAreNotWrittenThrough) {
  struct Case {
    const char* name;
    const char* at;  // "tmp" or "file"
    bool fifo;
  };
  for (const Case& c : {Case{"link as temporary", "tmp", false}, Case{"FIFO as temporary", "tmp", true},
                        Case{"link as the file", "file", false}}) {
    SCOPED_TRACE(c.name);
    // The process id keeps parallel test runs apart. All cases use the same name, so the directory
    // is removed at the end of each one; mkdir would fail on a leftover.
    std::string dir = ::testing::TempDir() + "/devserver-planted-" + std::to_string(::getpid());
    std::string path = dir + "/kc", victim = dir + "/victim";
    // The temporary is the final path with ".tmp" added. The test depends on that name, as it has
    // to plant something exactly there.
    std::string planted = std::string(c.at) == "tmp" ? path + ".tmp" : path;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    { std::ofstream(victim) << "precious\n"; }
    ASSERT_EQ(c.fifo ? ::mkfifo(planted.c_str(), 0600) : ::symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_TRUE(WritePrivateFile(path, "apiVersion: v1\n"));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious\n");
    struct stat st {};
    // lstat does not follow links: a link left in place would show up as a link here, where stat
    // would report the regular file behind it.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // The temporary must be gone after the write, even where something was planted under its name.
    EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
    std::filesystem::remove_all(dir);
  }
}

// A real server reads at most 3 MiB of a body and answers 413 past it, whatever the body
// holds; the library's own limit, further on, answers with the same Status.
TEST_F(ServerTest, BodiesOverTheLimitAre413) {
  const std::string item = std::string(kWidgets) + "/w";
  ASSERT_EQ(client_->Post(kWidgets, Widget("w").dump(), "application/json")->status, 201);
  json at_limit = Widget("big");
  at_limit["spec"]["fill"] = "";
  std::string text = at_limit.dump();
  // The searched text is 9 characters long, and offset 8 lies between the two quotes of the empty
  // value. Filling in the missing bytes there keeps the JSON valid and brings it to exactly
  // 3145728 bytes.
  text.insert(text.find(R"("fill":"")") + 8, kMaxRequestBodyBytes - text.size(), 'x');
  ASSERT_EQ(text.size(), kMaxRequestBodyBytes);
  auto r = client_->Post(kWidgets, text, "application/json");
  // A body of exactly the limit is still read, so it gets past the 413 check and fails only later.
  EXPECT_EQ(r->status, 500);  // read, and then too large for the storage
  EXPECT_EQ(Body(r)["message"], "etcdserver: request is too large");

  const std::string over(kMaxRequestBodyBytes + 1, 'x');
  // 16777217 bytes, one more than the payload limit set on the library, so this 413 comes from the
  // error handler and not from the router.
  const std::string far_over((16 << 20) + 1, 'x');
  for (const auto& [method, path, body, type] : {
           std::tuple{"POST", kWidgets, &over, "application/json"},
           std::tuple{"PUT", item.c_str(), &over, "application/json"},
           std::tuple{"PATCH", item.c_str(), &over, "application/merge-patch+json"},
           std::tuple{"DELETE", item.c_str(), &over, "application/json"},
           std::tuple{"POST", kWidgets, &far_over, "application/json"},
       }) {
    SCOPED_TRACE(fmt::format("{} {} bytes", method, body->size()));
    // Built by hand so that the four methods can share one loop, DELETE with a body among them.
    // The content is not JSON, so a 400 would show that the size was checked too late.
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = *body;
    req.set_header("Content-Type", type);
    auto res = client_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    json status = Body(res);
    EXPECT_EQ(status["reason"], "RequestEntityTooLarge");
    EXPECT_EQ(status["message"], "Request entity too large: limit is 3145728");
  }
  // The refused DELETE named this very object, which must still be there.
  EXPECT_EQ(client_->Get(item)->status, 200);  // the delete did not happen
}

TEST(ServerStartTest, BadCrdFileFailsStart) {
  DevServer server({.crd_files = {"testdata/does-not-exist.yaml"}});
  auto ok = server.Start();
  ASSERT_FALSE(ok);
  // The error must name the file, since several can be given.
  EXPECT_NE(ok.error().What().find("does-not-exist.yaml"), std::string::npos);
}

TEST(ServerStartTest, PortInUseFailsStart) {
  DevServer first(testing::WidgetServer());
  ASSERT_TRUE(first.Start());
  ServerOptions o = testing::WidgetServer();
  o.port = first.Port();
  DevServer second(o);
  auto refused = second.Start();  // SO_REUSEADDR alone never shares a listening port
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), fmt::format("devserver: cannot listen on {}:{}: Address "
                                                "already in use",
                                                o.host, o.port));
  // A failed bind leaves the server stopped, so the same object can be started again below.
  EXPECT_FALSE(second.Running());
  first.Stop();
  EXPECT_TRUE(second.Start());  // the port is free again: a later Start binds it
  EXPECT_EQ(second.Port(), o.port);
}

// A client of the server's own URL, plain or TLS (the test trusts the server unverified).
std::unique_ptr<httplib::Client> ClientOf(const DevServer& server) {
  auto c = std::make_unique<httplib::Client>(server.Url());
  // Certificate verification has its own test above; here TLS only has to carry the traffic.
  c->enable_server_certificate_verification(false);
  // Leaves room for watches that stay quiet while other threads work.
  c->set_read_timeout(60, 0);
  return c;
}

// Open watches hold no worker that other requests need: with a hundred of them open, a GET
// and writes are answered and every watcher receives every change.
TEST(ServerConnectionsTest, ManyWatchesLeaveOtherRequestsServed) {
  // 4 writers with 25 patches each make 100 changes, and each of the 100 watchers must see all of
  // them.
  constexpr int kWatches = 100, kWriters = 4, kPatches = 25;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ServerOptions o = testing::WidgetServer();
    o.tls = tls;
    DevServer server(o);
    ASSERT_TRUE(server.Start());
    auto client = ClientOf(server);
    for (int w = 0; w < kWriters; ++w) {
      // The objects exist before any watch opens, so the later patches are what produces MODIFIED
      // events.
      ASSERT_EQ(client->Post(kWidgets, Widget("w" + std::to_string(w)).dump(), "application/json")
                    ->status,
                201);
    }
    struct Watcher {
      std::set<std::string> modified;  // resourceVersions of MODIFIED events
      int status = 0;
    };
    // Given its full size up front, because the threads keep references to the elements and a
    // growing vector would move them.
    std::vector<Watcher> watchers(kWatches);
    std::vector<std::thread> threads;
    for (auto& w : watchers) {
      threads.emplace_back([&server, &w] {
        auto c = ClientOf(server);
        auto got = testing::ReadWatch(
            *c, std::string(kWidgets) + "?watch=1&timeoutSeconds=60",
            [&w, read = size_t{0}](const std::vector<json>& events) mutable {
              for (; read < events.size(); ++read) {
                const json& e = events[read];
                if (e["type"] == "MODIFIED")
                  w.modified.insert(e["object"]["metadata"]["resourceVersion"].get<std::string>());
              }
              // Ends the watch at 100 distinct versions. If events are lost it ends at the 60 s
              // timeout instead, and the comparison below fails.
              return w.modified.size() == kWriters * kPatches;
            });
        w.status = got.status;
      });
    }
    // No patch may be sent before all watches are open: a late one would first see the changed
    // object as ADDED and miss the MODIFIED events before it.
    EXPECT_TRUE(testing::WaitForWatches(server, kWatches)) << server.OpenWatches() << " open";

    auto version = client->Get("/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    // One set for each writer, so the threads need no lock; they are merged after the join.
    std::vector<std::set<std::string>> written(kWriters);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&server, &written, w] {
        auto c = ClientOf(server);
        for (int n = 1; n <= kPatches; ++n) {
          // The sizes run from 2 to 26, so no two patches in a row are the same and each has
          // something to change.
          auto r = c->Patch(fmt::format("{}/w{}", kWidgets, w),
                            fmt::format(R"({{"spec":{{"size":{}}}}})", n + 1),
                            "application/merge-patch+json");
          // Stops without a failure here; the missing versions show in the size check after the
          // join.
          if (!r || r->status != 200) break;
          written[w].insert(Body(r)["metadata"]["resourceVersion"].get<std::string>());
        }
      });
    }
    for (auto& t : writers) t.join();
    std::set<std::string> every;
    for (int w = 0; w < kWriters; ++w) {
      EXPECT_EQ(written[w].size(), size_t{kPatches}) << "writer " << w;
      every.insert(written[w].begin(), written[w].end());
    }
    for (auto& t : threads) t.join();
    int complete = 0;
    // Comparing the sets, and not only their sizes, also finds a watcher that received a wrong
    // version. Each match adds 1.
    for (const auto& w : watchers) complete += w.modified == every;
    EXPECT_EQ(complete, kWatches);
    server.Stop();
  }
}

// RLIMIT_NOFILE lowered for one test, and restored.
class DescriptorLimit {
 public:
  // Lowers only the soft limit. The hard limit stays, so an ordinary process may raise the soft
  // one again afterwards.
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  // Runs also when an ASSERT leaves the test early, so later tests do not inherit the low limit.
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Over the limit a connection is answered at once, 429 with Retry-After and a Status, never
// left waiting; the connections within it are served on, and a freed place serves again.
TEST(ServerConnectionsTest, OverTheLimitIsAnswered429) {
  struct Case {
    const char* name;
    size_t max_connections;
    int spare;  // descriptors above the lowest free one, over the reserve; -1: not limited
    bool tls;
  };
  const Case cases[] = {
      {"max connections", 3, -1, false},
      {"max connections over tls", 3, -1, true},
      {"few file descriptors left", 4096, 6, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Declared before the server, so the old limit comes back only after the server and its
    // clients are gone.
    std::optional<DescriptorLimit> limit;
    if (tc.spare >= 0) {
      // dup returns the lowest free descriptor, and the limit is a bound on descriptor numbers. If
      // that is 10 and spare is 6, the limit becomes 16 plus kSpareDescriptors, which leaves six
      // above the reserve.
      int lowest = ::dup(0);
      ASSERT_GE(lowest, 0);
      ::close(lowest);
      limit.emplace(lowest + kSpareDescriptors + tc.spare);
      ASSERT_TRUE(limit->ok());
    }
    ServerOptions o = testing::WidgetServer();
    o.max_connections = tc.max_connections;
    o.tls = tc.tls;
    DevServer server(o);
    ASSERT_TRUE(server.Start());

    // Kept-alive connections, each held open, until one is refused. In the descriptor case a
    // client and its connection's server end take two descriptors each in this process.
    std::vector<std::unique_ptr<httplib::Client>> held;
    std::optional<httplib::Response> refused;
    // Ten tries are enough in each case: with a maximum of 3 the fourth client is refused, and six
    // spare descriptors run out sooner still.
    for (int i = 0; i < 10 && !refused; ++i) {
      auto c = ClientOf(server);
      c->set_keep_alive(true);
      auto r = c->Get("/version");
      // Even a refused connection must get a complete answer, over TLS too, rather than just being
      // closed.
      ASSERT_TRUE(r) << i;
      if (r->status == 429) {
        refused = *r;
      } else {
        ASSERT_EQ(r->status, 200);
        held.push_back(std::move(c));
      }
    }
    ASSERT_TRUE(refused);
    EXPECT_FALSE(held.empty());
    // Only the connection limit gives an exact count. In the descriptor case the server's own
    // sockets use some of the spare ones.
    if (tc.spare < 0) {
      EXPECT_EQ(held.size(), tc.max_connections);
    }
    EXPECT_EQ(refused->get_header_value("Retry-After"), "1");
    json status = json::parse(refused->body, nullptr, false);
    EXPECT_EQ(status["kind"], "Status");
    EXPECT_EQ(status["status"], "Failure");
    EXPECT_EQ(status["code"], 429);
    EXPECT_EQ(status["reason"], "TooManyRequests");
    EXPECT_EQ(status["details"]["retryAfterSeconds"], 1);

    // The held connections are served on; one closed leaves a place that serves again.
    for (auto& c : held) EXPECT_EQ(c->Get("/version")->status, 200);
    // Closes the connection from the client's side. The server notices a little later, so the new
    // client tries for up to 5 s, 500 times with 10 ms between.
    held.front()->stop();
    auto next = ClientOf(server);
    bool served = false;
    for (int i = 0; i < 500 && !served; ++i) {
      auto r = next->Get("/version");
      served = r && r->status == 200;
      if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(served);
    server.Stop();
  }
}

TEST(ServerRequestLogTest, KeptOnlyWhereRead) {
  for (bool record : {true, false}) {
    SCOPED_TRACE(record ? "recorded" : "not recorded");
    ServerOptions o = testing::WidgetServer();
    o.record_requests = record;
    DevServer server(o);
    ASSERT_TRUE(server.Start());
    httplib::Client c(server.Url());
    EXPECT_EQ(c.Get("/version")->status, 200);
    EXPECT_EQ(c.Get(std::string(kWidgets) + "/nope?a=b")->status, 404);
    // The log can be read without waiting, since a request is recorded before the client gets its
    // answer.
    auto log = server.Requests();
    if (!record) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    // Both requests came from one client, one after the other, so their order is fixed. The 404 is
    // logged as well, with its query split from the path.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "/version");
    EXPECT_EQ(log[1].path, std::string(kWidgets) + "/nope");
    EXPECT_EQ(log[1].query, "a=b");
    EXPECT_EQ(log[1].status, 404);
    server.ClearRequests();
    EXPECT_TRUE(server.Requests().empty());
  }
}

}  // namespace
}  // namespace trelvix::devserver
