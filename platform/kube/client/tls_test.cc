// TLS against a loopback server whose certificate comes from a CA made for the test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/kube/client/rest_client.h"
#include "platform/kube/client/test_util.h"

namespace trelvix::kube::client {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::TestServer;

// Returns the whole file as one string. A file that can't be opened gives an empty string rather
// than an error, so the certificate reads in the tests rely on SetUp having checked ok() first.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A CA, a server certificate for "kube.test" only (no IP), and a client certificate.
class Pki {
 public:
  // Builds the set in signing order: the CA key and certificate come first, because both openssl
  // x509 steps sign with ca.key and ca.crt. The two .ext files carry the subject name and key
  // usage, which the -extfile options put into the signed certificates.
  Pki() {
    std::string d = dir_.path();
    std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    dir_.Write("server.ext", "subjectAltName=DNS:kube.test\nextendedKeyUsage=serverAuth\n");
    dir_.Write("client.ext", "extendedKeyUsage=clientAuth\n");
    // set -e ends the script at the first failing command, so its exit status covers every step,
    // and exec sends the output of the openssl runs to openssl.log, where Log() finds it.
    std::string script =
        "set -e; cd '" + d +
        "'; exec >openssl.log 2>&1\n"
        "openssl req -x509 " +
        key +
        " -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca\n"
        "openssl req " +
        key +
        " -keyout server.key -out server.csr -subj /CN=kube.test\n"
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile server.ext -out server.crt\n"
        "openssl req " +
        key +
        " -keyout client.key -out client.csr -subj /CN=alice\n"
        "openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile client.ext -out client.crt\n";
    std::string path = dir_.Write("make.sh", script);
    ok_ = std::system(("sh '" + path + "'").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string File(const std::string& name) const { return dir_.File(name); }
  std::string Log() const { return Read(dir_.File("openssl.log")); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

class TLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new Pki(); }
  static void TearDownTestSuite() { delete pki_; }
  // A failed ASSERT in SetUp makes gtest skip the test body, so no test goes on without
  // certificates, and the openssl output is shown instead.
  void SetUp() override { ASSERT_TRUE(pki_->ok()) << pki_->Log(); }

  static std::unique_ptr<TestServer> Serve(bool client_certs) {
    // Passing the CA file as third argument makes SSLServer demand a client certificate signed by
    // that CA; the two-argument form asks for none.
    auto ssl = client_certs
                   ? std::make_unique<httplib::SSLServer>(pki_->File("server.crt").c_str(),
                                                          pki_->File("server.key").c_str(),
                                                          pki_->File("ca.crt").c_str())
                   : std::make_unique<httplib::SSLServer>(pki_->File("server.crt").c_str(),
                                                          pki_->File("server.key").c_str());
    auto server = std::make_unique<TestServer>(std::move(ssl));
    // The handler sends back the Host header it received, which lets a test see which host the
    // client put in the request.
    server->http().Get("/version", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(nlohmann::json{{"host", req.get_header_value("Host")}}.dump(),
                      "application/json");
    });
    server->Start();
    return server;
  }

  static Result<nlohmann::json> Version(const RESTConfig& cfg) {
    auto conn = Connection::New(cfg);
    if (!conn) return std::unexpected(conn.error());
    auto resp = (*conn)->Do({.path = "/version"});
    if (!resp) return std::unexpected(resp.error());
    if (resp->code != 200) return Failf("code {}", resp->code);
    return nlohmann::json::parse(resp->body);
  }

  static Pki* pki_;
};

Pki* TLSTest::pki_ = nullptr;

TEST_F(TLSTest, ServerVerification) {
  auto server = Serve(false);
  std::string ca = Read(pki_->File("ca.crt"));
  struct Case {
    std::string name;
    std::string ca_data, ca_file, server_name;
    bool insecure;
    bool ok;
  };
  std::vector<Case> cases = {
      {"CA data and server name", ca, "", "kube.test", false, true},
      {"CA file and server name", "", pki_->File("ca.crt"), "kube.test", false, true},
      {"name not in certificate", ca, "", "", false, false},
      {"wrong server name", ca, "", "other.test", false, false},
      {"unknown CA", "", "", "kube.test", false, false},
      {"insecure", "", "", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RESTConfig cfg;
    cfg.host = server->Url("https");
    cfg.ca_data = c.ca_data;
    cfg.ca_file = c.ca_file;
    cfg.tls_server_name = c.server_name;
    cfg.insecure = c.insecure;
    auto got = Version(cfg);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? got->dump() : got.error().What());
    // The request still names the real host, not the TLS name.
    if (got) {
      EXPECT_EQ((*got)["host"], "127.0.0.1:" + std::to_string(server->port()));
    }
  }
}

TEST_F(TLSTest, ClientCertificate) {
  auto server = Serve(true);
  RESTConfig base;
  base.host = server->Url("https");
  base.ca_data = Read(pki_->File("ca.crt"));
  base.tls_server_name = "kube.test";

  // CA and server name are right here, so the missing client certificate is the one thing left to
  // refuse.
  EXPECT_FALSE(Version(base));

  RESTConfig data = base;
  data.cert_data = Read(pki_->File("client.crt"));
  data.key_data = Read(pki_->File("client.key"));
  auto with_data = Version(data);
  EXPECT_TRUE(with_data) << with_data.error().What();

  RESTConfig files = base;
  files.cert_file = pki_->File("client.crt");
  files.key_file = pki_->File("client.key");
  auto with_files = Version(files);
  EXPECT_TRUE(with_files) << with_files.error().What();

  // The unreadable certificate must be reported by Connection::New, before any request, and the
  // message must name the path.
  RESTConfig missing = base;
  missing.cert_file = pki_->File("nope.crt");
  missing.key_file = pki_->File("client.key");
  auto refused = Connection::New(missing);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().What(), HasSubstr("nope.crt"));
}

}  // namespace
}  // namespace trelvix::kube::client
