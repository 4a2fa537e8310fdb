#pragma once

// A scripted API for tests: lists and watches answer from queues of canned replies, writes
// answer from a queue too, and every call is recorded. When the watch script runs out, the
// next watch hangs until stopped and `Idle()` turns true: the scenario has played out.
// Scripts are written as nlohmann values for brevity; the API itself speaks JSON text.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>
#include <vector>

#include "platform/base/nlohmann_json.h"
#include "platform/kube/api_errors.h"
#include "platform/kube/runtime/api.h"
#include "platform/kube/runtime/clock.h"

namespace trelvix::kube::runtime::testing {

// An error as the client reports an API status (code, reason, optional Retry-After).
inline Error StatusError(int32_t code, std::string reason, int32_t retry_after = 0) {
  kube::StatusBody b;
  b.Status = "Failure";
  b.Code = code;
  b.Reason = std::move(reason);
  b.Message = "status " + std::to_string(code);
  if (retry_after > 0) {
    kube::StatusDetails d;
    d.RetryAfterSeconds = retry_after;
    b.Details = d;
  }
  std::string text = b.Message;
  return Error::WithDetail(std::move(text), std::make_shared<kube::APIStatus>(std::move(b)));
}

inline nlohmann::json Obj(const std::string& ns, const std::string& name, const std::string& rv,
                          nlohmann::json spec = nlohmann::json::object()) {
  return {{"metadata", {{"namespace", ns}, {"name", name}, {"resourceVersion", rv}}}, {"spec", spec}};
}

inline nlohmann::json Page(std::vector<nlohmann::json> items, const std::string& rv, const std::string& cont = "") {
  nlohmann::json md = {{"resourceVersion", rv}};
  if (!cont.empty()) md["continue"] = cont;
  return {{"metadata", md}, {"items", items}};
}

struct Step {
  struct End {};                  // the server ends the watch cleanly
  struct Cut {};                  // the transfer breaks
  struct Delay { Duration d; };   // the fake clock moves on before the next step
  std::variant<Event, End, Cut, Delay> what;
};

inline Step Ev(EventType t, const nlohmann::json& o) { return {Event{t, o.dump()}}; }
inline Step EvText(EventType t, std::string o) { return {Event{t, std::move(o)}}; }
inline Step Bookmark(const std::string& rv) {
  return Ev(EventType::kBookmark, {{"metadata", {{"resourceVersion", rv}}}});
}

// A watch reply: an error opening it, or the steps of its stream.
using WatchReply = std::variant<Error, std::vector<Step>>;

class FakeApi final : public Api {
 public:
  explicit FakeApi(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

  void PushList(const Result<nlohmann::json>& r) { PushListText(Text(r)); }
  void PushListText(Result<std::string> r) { std::lock_guard l(mu_); lists_.push_back(std::move(r)); }
  void PushWatch(WatchReply r) { std::lock_guard l(mu_); watches_.push_back(std::move(r)); }
  void PushWrite(const Result<nlohmann::json>& r) {
    std::lock_guard l(mu_);
    writes_.push_back(Text(r));
  }

  std::vector<ListRequest> ListCalls() const { std::lock_guard l(mu_); return list_calls_; }
  std::vector<WatchRequest> WatchCalls() const { std::lock_guard l(mu_); return watch_calls_; }
  // The bodies of creates, updates and patches, in order, read back with nlohmann.
  std::vector<nlohmann::json> Writes() const {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& w : write_calls_) out.push_back(nlohmann::json::parse(w));
    return out;
  }
  std::vector<std::string> Patches() const { std::lock_guard l(mu_); return patch_calls_; }

  // Waits (bounded, real time) until the script has played out.
  bool WaitIdle() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return idle_; });
  }

  bool IsIdle() const {
    std::lock_guard l(mu_);
    return idle_;
  }

  Result<std::string> List(const ResourceInfo&, const ListRequest& req, std::stop_token) override {
    std::lock_guard l(mu_);
    list_calls_.push_back(req);
    if (lists_.empty()) return Fail("no list scripted");
    auto r = std::move(lists_.front());
    lists_.pop_front();
    return r;
  }

  Result<std::unique_ptr<EventStream>> Watch(const ResourceInfo&, const WatchRequest& req,
                                             std::stop_token) override {
    std::lock_guard l(mu_);
    watch_calls_.push_back(req);
    if (watches_.empty()) {
      idle_ = true;
      cv_.notify_all();
      return std::unique_ptr<EventStream>(new Stream(clock_, {}));
    }
    auto r = std::move(watches_.front());
    watches_.pop_front();
    if (auto* e = std::get_if<Error>(&r)) return std::unexpected(*e);
    return std::unique_ptr<EventStream>(new Stream(clock_, std::get<std::vector<Step>>(std::move(r))));
  }

  Result<std::string> Get(const ResourceInfo&, const std::string&, const std::string&, std::stop_token) override {
    return NextWrite(nullptr);
  }
  Result<std::string> Create(const ResourceInfo&, const std::string&, std::string_view o, std::stop_token) override {
    return NextWrite(&o);
  }
  Result<std::string> Update(const ResourceInfo&, const std::string&, const std::string&, std::string_view o, bool,
                             std::stop_token) override {
    return NextWrite(&o);
  }
  Result<std::string> Patch(const ResourceInfo&, const std::string&, const std::string&, std::string_view patch,
                            std::stop_token) override {
    {
      std::lock_guard l(mu_);
      patch_calls_.emplace_back(patch);
    }
    return NextWrite(nullptr);
  }
  Result<std::string> Delete(const ResourceInfo&, const std::string&, const std::string&,
                             std::stop_token) override {
    return NextWrite(nullptr);
  }

 private:
  static Result<std::string> Text(const Result<nlohmann::json>& r) {
    if (!r) return std::unexpected(r.error());
    return r->dump();
  }

  class Stream final : public EventStream {
   public:
    Stream(std::shared_ptr<FakeClock> clock, std::vector<Step> steps) : clock_(std::move(clock)), steps_(std::move(steps)) {}
    Result<std::optional<Event>> Next(std::stop_token stop) override {
      while (pos_ < steps_.size()) {
        const Step& s = steps_[pos_++];
        if (auto* e = std::get_if<Event>(&s.what)) return std::optional<Event>(*e);
        if (std::holds_alternative<Step::End>(s.what)) return std::optional<Event>();
        if (std::holds_alternative<Step::Cut>(s.what)) return Fail("transfer closed with outstanding read data remaining");
        clock_->Step(std::get<Step::Delay>(s.what).d);
        if (stop.stop_requested()) return Fail("watch stopped");
      }
      // Out of steps: a stream that stays open and silent.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      cv.wait(l, stop, [] { return false; });
      return Fail("watch stopped");
    }

   private:
    std::shared_ptr<FakeClock> clock_;
    std::vector<Step> steps_;
    size_t pos_ = 0;
  };

  Result<std::string> NextWrite(const std::string_view* body) {
    std::lock_guard l(mu_);
    if (body != nullptr) write_calls_.emplace_back(*body);
    if (writes_.empty()) {
      if (body != nullptr) return std::string(*body);
      return Fail("no reply scripted");
    }
    auto r = std::move(writes_.front());
    writes_.pop_front();
    return r;
  }

  std::shared_ptr<FakeClock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool idle_ = false;
  std::deque<Result<std::string>> lists_;
  std::deque<WatchReply> watches_;
  std::deque<Result<std::string>> writes_;
  std::vector<ListRequest> list_calls_;
  std::vector<WatchRequest> watch_calls_;
  std::vector<std::string> write_calls_;
  std::vector<std::string> patch_calls_;
};

}  // namespace trelvix::kube::runtime::testing
