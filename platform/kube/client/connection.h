#pragma once

// One cluster connection: the resolved config, its credentials and a small pool of libcurl
// handles. Safe for use by several threads.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/kube/client/clock.h"
#include "platform/kube/client/request_metrics.h"
#include "platform/kube/client/rest_config.h"

namespace trelvix::kube::client {

// Returned (or wrapped) when a stop token ends a request or a stream.
const Error& ErrCancelled();

struct HttpRequest {
  std::string method = "GET";
  std::string path;  // absolute path with query, appended to the server URL
  std::string body;
  std::string content_type;  // defaults to application/json when there is a body
  // Whole-request limit; zero uses the connection's default. Streams ignore it unless set.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  long code = 0;
  std::string body;
  std::string content_type;
  std::string retry_after;
};

// The body of a streaming response, read as it arrives.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Appends the bytes that arrive next to `out`. Returns false at the clean end of the body;
  // an error when the transfer broke or `stop` was requested (ErrCancelled).
  virtual Result<bool> Read(std::string& out, std::stop_token stop) = 0;
};

struct StreamResult {
  HttpResponse head;                     // code always; the whole body when not 2xx
  std::unique_ptr<ResponseStream> body;  // set only for a 2xx answer
};

struct ConnectionOptions {
  int max_retries = 10;  // for 429 and 5xx answers that carry Retry-After
  std::chrono::milliseconds max_retry_wait{std::chrono::seconds(10)};
  std::chrono::milliseconds default_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  size_t pool_size = 4;
  Clock now = SystemNow;
  // Waits between retries; returns false when stopped. Tests replace it.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
  // Per-connection metrics hook; when empty the process-wide hook is used.
  RequestMetricsHook metrics;
  // Whether whole answers are asked for gzip; unset follows the config and the host (see
  // RESTConfig::disable_compression).
  std::optional<bool> compression;
};

// True for "localhost", a name below ".localhost", 127.0.0.0/8 and ::1 (brackets allowed).
bool IsLoopbackHost(std::string_view host);

class Connection {
 public:
  // Checks the config (readable files, consistent TLS settings) and prepares credentials.
  static Result<std::shared_ptr<Connection>> New(RESTConfig config, ConnectionOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a request and reads the whole answer. Retries 429/5xx answers with Retry-After and
  // renews plugin credentials once on 401. Any answer is a response; only a failed transfer is
  // an error.
  Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop = {});

  // Starts a streaming request (watch), with the same retry and 401 handling up to the answer's
  // head.
  Result<StreamResult> Stream(const HttpRequest& request, std::stop_token stop = {});

  const RESTConfig& config() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trelvix::kube::client
