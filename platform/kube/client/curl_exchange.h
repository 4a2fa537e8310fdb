#pragma once

// libcurl plumbing below Connection: a pool of (multi, easy) handle pairs, kept so that
// connections are reused, and one HTTP exchange driven through the multi interface so that a
// stop token can wake a blocked transfer at once.

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::kube::client::internal {

// libcurl's global set-up, done once per process.
void GlobalInit();

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handles();
};

class HandlePool : public std::enable_shared_from_this<HandlePool> {
 public:
  explicit HandlePool(size_t keep) : keep_(keep) {}
  Result<std::unique_ptr<Handles>> Take();
  void Give(std::unique_ptr<Handles> handles);

 private:
  size_t keep_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handles>> idle_;
};

// One request/response on borrowed handles. The caller sets the easy handle's request options
// through easy() after Begin(); the exchange owns the header list and body buffers.
class Exchange {
 public:
  Exchange(std::shared_ptr<HandlePool> pool, std::unique_ptr<Handles> handles);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* easy() { return handles_->easy; }
  // Installs the exchange's callbacks on the easy handle, which is new or was reset when the
  // exchange before ended.
  void Begin();
  void AddHeader(const std::string& line);
  // "host:port:connect-host:connect-port" (CURLOPT_CONNECT_TO).
  void SetConnectTo(const std::string& line);
  // The body must stay alive until the exchange ends; the exchange keeps its own copy.
  void SetBody(std::string body);
  // Starts the transfer.
  Status Start();

  // Drives the transfer until `until()` holds, it finishes, or stop is requested. Returns
  // ErrCancelled on stop.
  Status Pump(std::stop_token stop, const std::function<bool()>& until);

  bool done() const { return done_; }
  bool head_done() const { return head_done_; }
  CURLcode result() const { return result_; }
  std::string error_text() const;
  long code() const;
  std::string& body() { return body_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& retry_after() const { return retry_after_; }

 private:
  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);

  std::shared_ptr<HandlePool> pool_;
  std::unique_ptr<Handles> handles_;
  curl_slist* headers_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  std::string request_body_;
  std::string body_;
  std::string content_type_;
  std::string retry_after_;
  long head_code_ = 0;
  bool head_done_ = false;
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

}  // namespace trelvix::kube::client::internal
