#include "platform/kube/client/watch.h"

#include <fmt/format.h>

#include "platform/kube/api_errors.h"

namespace trelvix::kube::client {

std::optional<Error> WatchEvent::AsError() const {
  if (type != "ERROR") return std::nullopt;
  int code = 500;
  if (auto it = object.find("code"); it != object.end() && it->is_number_integer()) {
    code = it->get<int>();
  }
  kube::ResponseContext ctx;
  ctx.Verb = "WATCH";
  return kube::ErrorFromResponse(code, object, object.dump(), ctx);
}

Result<std::optional<WatchEvent>> WatchDecoder::Next() {
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) {
      if (buf_.size() - pos_ > max_) {
        return Failf("watch event larger than {} bytes", max_);
      }
      // Keep only the unread tail.
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      return std::nullopt;
    }
    std::string_view line(buf_.data() + pos_, nl - pos_);
    pos_ = nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Fail("watch event is not a JSON object");
    auto type = doc.find("type");
    auto object = doc.find("object");
    if (type == doc.end() || !type->is_string() || type->get<std::string>().empty()) {
      return Fail("watch event has no type");
    }
    if (object == doc.end() || !object->is_object()) {
      return Failf("watch event {} has no object", type->get<std::string>());
    }
    return WatchEvent{type->get<std::string>(), std::move(*object)};
  }
}

Result<std::optional<WatchEvent>> WatchStream::Next(std::stop_token stop) {
  for (;;) {
    auto ev = decoder_.Next();
    if (!ev || *ev) return ev;
    if (done_) return std::optional<WatchEvent>();
    std::string chunk;
    auto more = body_->Read(chunk, stop);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      done_ = true;
      // A last event without its newline.
      decoder_.Feed("\n");
      auto last = decoder_.Next();
      if (!last) return Fail("watch stream ended inside an event");
      if (*last) return last;
      return std::optional<WatchEvent>();
    }
    decoder_.Feed(chunk);
  }
}

}  // namespace trelvix::kube::client
