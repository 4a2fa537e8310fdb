/*
 * Sends requests to one server through libcurl, applying credentials, TLS settings, retries and
 * metrics to each attempt. New checks the configuration and builds Impl; Do and Stream both run
 * through Attempts, which fetches credentials, lets Prepare start an Exchange, pumps it, and then
 * either tries again or passes it to a finish callback. Do waits for the whole answer. Stream
 * waits only for the head, after which a StreamBody owns the exchange and pulls bytes as they are
 * read.
 */
#include "platform/kube/client/connection.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/kube/client/curl_exchange.h"
#include "platform/kube/client/exec_plugin.h"
#include "platform/kube/client/token_file.h"

namespace trelvix::kube::client {

// Judges the text alone, without a name lookup, so a name that merely resolves to a loopback
// address gives false.
bool IsLoopbackHost(std::string_view host) {
  // URLs write IPv6 hosts in brackets, which inet_pton does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  // A fully qualified "localhost." means the same host.
  if (h.ends_with(".")) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ::ffff:127.x.x.x
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

const Error& ErrCancelled() {
  // Built once, on the first call, and shared from then on.
  static const Error err = Error::Sentinel("request cancelled");
  return err;
}

namespace {

using internal::Exchange;
using internal::HandlePool;

// What one attempt presents to the server. Empty fields mean that the source gave none; for
// certificate and key, Prepare then turns to the configuration.
struct Credential {
  std::string bearer;
  std::string cert_pem;
  std::string key_pem;
};

bool DefaultSleep(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constant, so only the timeout or a stop request ends the wait. wait_for
  // returns the predicate's value, which makes the result true even after a stop; the caller has
  // to check the token itself.
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

Status CheckReadable(const std::string& path, std::string_view what) {
  // An empty path means the option is not set, which is no error.
  if (path.empty()) return {};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Failf("{} {}: not a readable file", what, path);
  }
  return {};
}

// Where requests go, taken apart once so a TLS server name can be put in the URL while the
// connection goes to the real host.
struct Target {
  std::string scheme;
  std::string host;  // as in the URL (brackets kept for IPv6)
  std::string port;
  // False as soon as the URL names a port, even the usual one for its scheme.
  bool default_port = true;
  std::string prefix;  // path prefix without a trailing "/"
};

Result<Target> ParseTarget(const std::string& url) {
  CURLU* u = curl_url();
  auto done = [u] { curl_url_cleanup(u); };
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    done();
    return Failf("server URL {} cannot be parsed", url);
  }
  // Copies a part out of curl's memory and frees the original. A part that is absent becomes an
  // empty string.
  auto part = [u](CURLUPart p, unsigned flags = 0) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
    return out;
  };
  Target t;
  t.scheme = part(CURLUPART_SCHEME);
  t.host = part(CURLUPART_HOST);
  // Asked twice: with the flag, a URL without a port yields the scheme's default, such as 443;
  // without it, the empty answer shows that none was written.
  t.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.default_port = part(CURLUPART_PORT).empty();
  // Trailing slashes are removed below so that a request path starting with "/" can be appended:
  // "/k8s/" becomes "/k8s", and "/" becomes empty.
  t.prefix = part(CURLUPART_PATH);
  done();
  while (t.prefix.ends_with("/")) t.prefix.pop_back();
  if (t.scheme != "https" && t.scheme != "http")
    return Failf("server URL {}: scheme must be http or https", url);
  if (t.host.empty()) return Failf("server URL {} has no host", url);
  return t;
}

// Seconds to wait, or -1 without the header, which Attempts takes as "do not retry". "0" retries
// at once; text that is no plain number, such as "5s", gives 1.
long ParseRetryAfter(const std::string& value) {
  if (value.empty()) return -1;
  char* end = nullptr;
  long v = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || v < 0) return 1;  // an HTTP date: wait briefly
  return v;
}

// Hands out a started answer piece by piece. Read appends to out and returns true; false means a
// clean end, and a transfer error is reported only after the bytes received before it have been
// delivered.
class StreamBody : public ResponseStream {
 public:
  explicit StreamBody(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  Result<bool> Read(std::string& out, std::stop_token stop) override {
    // Bytes that arrived together with the head are already buffered and must go out without
    // waiting for more.
    if (x_->body().empty() && !x_->done()) {
      auto st = x_->Pump(stop, [this] { return !x_->body().empty(); });
      if (!st) return std::unexpected(st.error());
    }
    if (!x_->body().empty()) {
      out.append(x_->body());
      // Emptied so that the next Read waits for new data instead of repeating this piece.
      x_->body().clear();
      return true;
    }
    if (x_->result() != CURLE_OK) return Failf("watch stream broken: {}", x_->error_text());
    return false;
  }

 private:
  std::unique_ptr<Exchange> x_;
};

}  // namespace

struct Connection::Impl {
  RESTConfig config;
  ConnectionOptions options;
  Target target;
  std::string metrics_host;
  bool compress = false;
  // Shared because each Exchange is handed it too, and a StreamBody may hold its exchange after
  // the Connection is gone.
  std::shared_ptr<HandlePool> pool;
  std::unique_ptr<TokenFile> token_file;
  // New sets this or token_file, never both; with neither, the fixed bearer token is used.
  std::unique_ptr<ExecAuthenticator> exec;

  Result<Credential> GetCredential() {
    Credential c;
    if (exec) {
      auto cred = exec->Get();
      if (!cred) return std::unexpected(Error::Context("getting credentials", cred.error()));
      c.bearer = cred->token;
      c.cert_pem = cred->client_certificate_data;
      c.key_pem = cred->client_key_data;
    } else if (token_file) {
      auto token = token_file->Token();
      // A token file that cannot be read falls back to the configured token; its error surfaces
      // only when there is none.
      if (token) {
        c.bearer = *token;
      } else if (!config.bearer_token.empty()) {
        c.bearer = config.bearer_token;
      } else {
        return std::unexpected(token.error());
      }
    } else {
      c.bearer = config.bearer_token;
    }
    return c;
  }

  // After a 401: true when renewed credentials are worth one more try.
  bool Renew(const Credential& used) {
    if (exec) {
      exec->Invalidate(used.bearer);
      return true;
    }
    if (token_file) {
      token_file->Invalidate();
      return true;
    }
    // A fixed token would be refused again, so another try is pointless.
    return false;
  }

  void Record(std::string_view code, std::string_view method) {
    // The caller's hook replaces the default recorder; a request is not counted in both.
    if (options.metrics) {
      options.metrics(code, method, metrics_host);
    } else {
      RecordRequest(code, method, metrics_host);
    }
  }

  // Builds and starts a new exchange for one attempt, so a retry picks up the credentials fetched
  // for it.
  Result<std::unique_ptr<Exchange>> Prepare(const HttpRequest& req, const Credential& cred,
                                            bool stream) {
    auto handles = pool->Take();
    if (!handles) return std::unexpected(handles.error());
    auto x = std::make_unique<Exchange>(pool, std::move(*handles));
    x->Begin();
    CURL* e = x->easy();
    std::string url_host = target.host;
    if (!config.tls_server_name.empty() && target.scheme == "https") {
      // Verify the certificate against the TLS server name while connecting to the real host.
      url_host = config.tls_server_name;
      std::string connect_to =
          fmt::format("{}:{}:{}:{}", config.tls_server_name, target.port, target.host, target.port);
      x->SetConnectTo(connect_to);
      // The URL now carries the TLS name, so curl would send that as Host; the real host is set
      // explicitly.
      x->AddHeader(target.default_port ? fmt::format("Host: {}", target.host)
                                       : fmt::format("Host: {}:{}", target.host, target.port));
    }
    std::string url = fmt::format("{}://{}:{}{}{}", target.scheme, url_host, target.port,
                                  target.prefix, req.path);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    std::string method = req.method.empty() ? "GET" : req.method;
    // POST sets its body even when empty, while other methods do so only when there is one.
    if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      x->SetBody(req.body);
    } else if (method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (!req.body.empty()) x->SetBody(req.body);
    }
    // Changing the verb alone would leave curl waiting for a body that a HEAD answer does not
    // have.
    if (method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    x->AddHeader("Accept: application/json");
    if (!req.body.empty()) {
      x->AddHeader("Content-Type: " +
                   (req.content_type.empty() ? std::string("application/json") : req.content_type));
    }
    // An empty value removes the header, so curl does not pause for a "100 Continue" before
    // sending a body.
    x->AddHeader("Expect:");
    if (!cred.bearer.empty()) x->AddHeader("Authorization: Bearer " + cred.bearer);
    if (!config.username.empty() || !config.password.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
      curl_easy_setopt(e, CURLOPT_USERNAME, config.username.c_str());
      curl_easy_setopt(e, CURLOPT_PASSWORD, config.password.c_str());
    }
    std::string agent = config.user_agent.empty() ? DefaultUserAgent() : config.user_agent;
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    // A compressed stream may sit in the server's compressor until it ends: watch events
    // must arrive as they happen, so only whole answers are compressed.
    if (!stream && compress) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(options.connect_timeout.count()));
    // The request's own limit comes first. A stream without one gets 0, which is no limit in curl,
    // because a watch may stay open indefinitely; other requests use the configured limit and then
    // the default.
    auto timeout = req.timeout.count() > 0      ? req.timeout
                   : stream                     ? std::chrono::milliseconds(0)
                   : config.timeout.count() > 0 ? config.timeout
                                                : options.default_timeout;
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(timeout.count()));

    // TLS: data wins over files.
    if (config.insecure) {
      // Certificate chain and host name are separate checks in curl, so both have to be switched
      // off.
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!config.ca_data.empty()) {
      // The copy flag lets curl keep the data after this local blob is gone; the const_cast is
      // needed only because the field is not const.
      curl_blob blob{const_cast<char*>(config.ca_data.data()), config.ca_data.size(),
                     CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    } else if (!config.ca_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, config.ca_file.c_str());
    }
    // Data from the credential source wins over configured data. Certificate and key are chosen
    // separately, so a source should supply both or neither to keep the pair matching.
    const std::string& cert = !cred.cert_pem.empty() ? cred.cert_pem : config.cert_data;
    const std::string& key = !cred.key_pem.empty() ? cred.key_pem : config.key_data;
    if (!cert.empty()) {
      curl_blob blob{const_cast<char*>(cert.data()), cert.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &blob);
      curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
    } else if (!config.cert_file.empty()) {
      curl_easy_setopt(e, CURLOPT_SSLCERT, config.cert_file.c_str());
    }
    if (!key.empty()) {
      curl_blob blob{const_cast<char*>(key.data()), key.size(), CURL_BLOB_COPY};
      curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &blob);
      curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
    } else if (!config.key_file.empty()) {
      curl_easy_setopt(e, CURLOPT_SSLKEY, config.key_file.c_str());
    }
    if (!config.proxy_url.empty()) curl_easy_setopt(e, CURLOPT_PROXY, config.proxy_url.c_str());
    // Comes last, because the options above must be in place before the transfer begins.
    if (auto st = x->Start(); !st) return std::unexpected(st.error());
    return x;
  }

  // Runs attempts until an answer that is not retried. `finish` reads what the caller needs
  // from a finished or started exchange.
  template <typename Out>
  Result<Out> Attempts(
      const HttpRequest& req, std::stop_token stop, bool stream,
      const std::function<Result<Out>(std::unique_ptr<Exchange>, long code)>& finish) {
    std::string method = req.method.empty() ? "GET" : req.method;
    // Limits renewal to one per call, so a server that keeps answering 401 cannot cause an endless
    // loop.
    bool renewed = false;
    // The pass after a renewal also raises attempt, so it uses up one of max_retries.
    for (int attempt = 0;; ++attempt) {
      auto cred = GetCredential();
      if (!cred) return std::unexpected(cred.error());
      auto x = Prepare(req, *cred, stream);
      if (!x) return std::unexpected(x.error());
      Exchange& ex = **x;
      // For a whole answer the condition stays false and Pump runs to the end; a stream stops as
      // soon as its head is complete.
      auto st = ex.Pump(stop, [&ex, stream] { return stream && ex.head_done(); });
      if (!st) {
        Record("<error>", method);
        return std::unexpected(st.error());
      }
      // A stream that broke after a good head still hands out what arrived, then the error.
      bool streaming = stream && ex.head_done() && ex.code() >= 200 && ex.code() < 300;
      // A plain request fails on a transfer error even if a code has arrived, since its body may
      // be cut short.
      if (ex.done() && ex.result() != CURLE_OK && !streaming) {
        Record("<error>", method);
        return Failf("{} {}{}: {}", method, config.host, req.path, ex.error_text());
      }
      long code = ex.code();
      // Counts each attempt, including those that are retried below.
      Record(std::to_string(code), method);
      // Renew discards the cached credentials, so it must run only after the other two conditions
      // hold.
      if (code == 401 && !renewed && Renew(*cred)) {
        renewed = true;
        continue;
      }
      long wait = ParseRetryAfter(ex.retry_after());
      // Retried only when the server sent Retry-After: a 503 without it is returned at once. With
      // max_retries 2, attempts 0 and 1 may be repeated and attempt 2 is final.
      if ((code == 429 || code >= 500) && wait >= 0 && attempt < options.max_retries) {
        // The server's wish is capped: 120 seconds with a maximum of 30 waits 30.
        auto d =
            std::min<std::chrono::milliseconds>(std::chrono::seconds(wait), options.max_retry_wait);
        // Gives up the exchange before sleeping instead of holding it through the wait. The
        // reference ex is invalid from here on, which is why wait was read earlier.
        x->reset();
        bool slept = options.sleep ? options.sleep(d, stop) : DefaultSleep(d, stop);
        // The token is checked as well because DefaultSleep returns true after a stop.
        if (!slept || stop.stop_requested()) return std::unexpected(ErrCancelled());
        continue;
      }
      return finish(std::move(*x), code);
    }
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

const RESTConfig& Connection::config() const { return impl_->config; }

Result<std::shared_ptr<Connection>> Connection::New(RESTConfig config, ConnectionOptions options) {
  // Must precede the first curl call, which ParseTarget makes.
  internal::GlobalInit();
  if (config.host.empty()) return Fail("cluster connection: no server URL");
  auto target = ParseTarget(config.host);
  if (!target) return std::unexpected(Error::Context("cluster connection", target.error()));
  // The two settings contradict each other: Prepare would skip verification and silently ignore
  // the CA.
  if (config.insecure && (!config.ca_data.empty() || !config.ca_file.empty())) {
    return Fail("cluster connection: a CA together with insecure-skip-tls-verify is not allowed");
  }
  // Finds a wrong path now instead of at the first request. The bearer token file is not among
  // them.
  for (auto [path, what] : {std::pair{&config.ca_file, "CA file"},
                            std::pair{&config.cert_file, "client certificate file"},
                            std::pair{&config.key_file, "client key file"}}) {
    if (auto st = CheckReadable(*path, what); !st) {
      return std::unexpected(Error::Context("cluster connection", st.error()));
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->target = *target;
  // The port is part of the label only when the URL names one: "host" or "host:6443".
  impl->metrics_host = target->default_port ? target->host : target->host + ":" + target->port;
  // Through a proxy the bytes cross a network whatever the server's name.
  impl->compress = options.compression.value_or(
      !config.disable_compression && (!IsLoopbackHost(target->host) || !config.proxy_url.empty()));
  // A pool size of 0 is raised to 1.
  impl->pool = std::make_shared<HandlePool>(std::max<size_t>(1, options.pool_size));
  // An exec plugin takes precedence over a token file when both are configured.
  if (config.exec) {
    ExecClusterInfo info{config.host, config.tls_server_name, config.insecure, config.ca_data,
                         config.proxy_url};
    impl->exec = std::make_unique<ExecAuthenticator>(*config.exec, info, options.now);
  } else if (!config.bearer_token_file.empty()) {
    impl->token_file = std::make_unique<TokenFile>(config.bearer_token_file, options.now);
  }
  // Moved last, because the steps above still read config and options.
  impl->config = std::move(config);
  impl->options = std::move(options);
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

Result<HttpResponse> Connection::Do(const HttpRequest& request, std::stop_token stop) {
  return impl_->Attempts<HttpResponse>(
      request, stop, false, [](std::unique_ptr<Exchange> x, long code) -> Result<HttpResponse> {
        HttpResponse r;
        r.code = code;
        // The exchange ends with this callback, so its body can be moved instead of copied.
        r.body = std::move(x->body());
        r.content_type = x->content_type();
        r.retry_after = x->retry_after();
        return r;
      });
}

Result<StreamResult> Connection::Stream(const HttpRequest& request, std::stop_token stop) {
  return impl_->Attempts<StreamResult>(
      request, stop, true, [stop](std::unique_ptr<Exchange> x, long code) -> Result<StreamResult> {
        StreamResult r;
        r.head.code = code;
        r.head.content_type = x->content_type();
        r.head.retry_after = x->retry_after();
        // For 2xx the head's body stays empty and r.body delivers the data; otherwise r.body stays
        // null and the error text is in the head.
        if (code >= 200 && code < 300) {
          r.body = std::make_unique<StreamBody>(std::move(x));
          return r;
        }
        // An error answer is short: read it whole for the status error.
        if (auto st = x->Pump(stop, [] { return false; }); !st) return std::unexpected(st.error());
        // Holds the part that came with the head plus the rest just pumped.
        r.head.body = std::move(x->body());
        return r;
      });
}

}  // namespace trelvix::kube::client
