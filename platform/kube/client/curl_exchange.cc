#include "platform/kube/client/curl_exchange.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/kube/client/connection.h"

namespace trelvix::kube::client::internal {
namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool HeaderIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

// A body past this size is a list page of megabytes or on its way to being one.
constexpr size_t kLargeBody = size_t{128} << 10;
// glibc maps a request of at least its mmap threshold, which rises with every mapped block
// freed, up to this bound (4 Mi longs). Heap blocks of a thread's arena that such a body
// grew through, or that held it, stay resident once freed; a block past the bound is always
// a mapping of its own, given back whole when the body's reader frees it, and only the pages
// written become resident.
constexpr size_t kMappedBody = (size_t{4} << 20) * sizeof(long) + (size_t{64} << 10);

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Handles::~Handles() {
  if (easy != nullptr) curl_easy_cleanup(easy);
  if (multi != nullptr) curl_multi_cleanup(multi);
}

Result<std::unique_ptr<Handles>> HandlePool::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  GlobalInit();
  auto h = std::make_unique<Handles>();
  h->multi = curl_multi_init();
  h->easy = curl_easy_init();
  if (h->multi == nullptr || h->easy == nullptr) return Fail("libcurl: cannot create a handle");
  return h;
}

void HandlePool::Give(std::unique_ptr<Handles> handles) {
  std::lock_guard lock(mu_);
  if (idle_.size() < keep_) idle_.push_back(std::move(handles));
}

Exchange::Exchange(std::shared_ptr<HandlePool> pool, std::unique_ptr<Handles> handles)
    : pool_(std::move(pool)), handles_(std::move(handles)) {}

Exchange::~Exchange() {
  if (added_) curl_multi_remove_handle(handles_->multi, handles_->easy);
  // Drop the handle's references to this exchange's buffers before it is reused.
  curl_easy_reset(handles_->easy);
  if (headers_ != nullptr) curl_slist_free_all(headers_);
  if (connect_to_ != nullptr) curl_slist_free_all(connect_to_);
  pool_->Give(std::move(handles_));
}

void Exchange::Begin() {
  // No reset here: a pooled handle was reset when its last exchange ended, and a new one has
  // nothing to reset.
  CURL* e = handles_->easy;
  errbuf_[0] = '\0';
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
}

void Exchange::AddHeader(const std::string& line) {
  headers_ = curl_slist_append(headers_, line.c_str());
}

void Exchange::SetConnectTo(const std::string& line) {
  connect_to_ = curl_slist_append(connect_to_, line.c_str());
  curl_easy_setopt(handles_->easy, CURLOPT_CONNECT_TO, connect_to_);
}

void Exchange::SetBody(std::string body) {
  request_body_ = std::move(body);
  curl_easy_setopt(handles_->easy, CURLOPT_POSTFIELDS, request_body_.data());
  curl_easy_setopt(handles_->easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request_body_.size()));
}

Status Exchange::Start() {
  curl_easy_setopt(handles_->easy, CURLOPT_HTTPHEADER, headers_);
  CURLMcode rc = curl_multi_add_handle(handles_->multi, handles_->easy);
  if (rc != CURLM_OK) return Failf("libcurl: {}", curl_multi_strerror(rc));
  added_ = true;
  return {};
}

Status Exchange::Pump(std::stop_token stop, const std::function<bool()>& until) {
  CURLM* multi = handles_->multi;
  std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
  while (!done_) {
    if (stop.stop_requested()) return std::unexpected(ErrCancelled());
    int running = 0;
    CURLMcode rc = curl_multi_perform(multi, &running);
    if (rc != CURLM_OK) return Failf("libcurl: {}", curl_multi_strerror(rc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handles_->easy) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ || until()) break;
    rc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (rc != CURLM_OK) return Failf("libcurl: {}", curl_multi_strerror(rc));
  }
  return {};
}

std::string Exchange::error_text() const {
  if (errbuf_[0] != '\0') return errbuf_;
  return curl_easy_strerror(result_);
}

long Exchange::code() const {
  long code = 0;
  curl_easy_getinfo(handles_->easy, CURLINFO_RESPONSE_CODE, &code);
  return code != 0 ? code : head_code_;
}

size_t Exchange::OnBody(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  const size_t want = x->body_.size() + size * n;
  if (want > x->body_.capacity() && want > kLargeBody) {
    x->body_.reserve(std::max(kMappedBody, 2 * x->body_.capacity()));
  }
  x->body_.append(data, size * n);
  return size * n;
}

size_t Exchange::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response head (after 1xx answers): start over.
    x->head_done_ = false;
    x->content_type_.clear();
    x->retry_after_.clear();
    size_t sp = line.find(' ');
    x->head_code_ =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    if (x->head_code_ >= 200) x->head_done_ = true;
  } else if (HeaderIs(line, "content-type")) {
    x->content_type_ = Trim(line.substr(line.find(':') + 1));
  } else if (HeaderIs(line, "retry-after")) {
    x->retry_after_ = Trim(line.substr(line.find(':') + 1));
  }
  return size * n;
}

}  // namespace trelvix::kube::client::internal
