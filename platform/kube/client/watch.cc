/*
 * Turns the bytes of a watch response into events. WatchStream::Next asks the decoder first and
 * reads from the body only when no complete line is buffered; the decoder cuts at newlines and
 * ParseEvent checks each line's envelope. An ERROR event comes back as an ordinary event, and
 * AsError turns its object into an Error when the caller asks.
 */
#include "platform/kube/client/watch.h"

#include <fmt/format.h>

#include <charconv>

#include "platform/json/reader.h"

#include "platform/kube/api_errors.h"

namespace trelvix::kube::client {

std::optional<Error> WatchEvent::AsError() const {
  if (type != "ERROR") return std::nullopt;
  // 500 stands when the object has no usable code. Parsing stops quietly at the first malformed
  // part, since the raw text goes to ErrorFromResponse anyway.
  int code = 500;
  json::Reader r(object);
  std::string key;
  if (r.BeginObject()) {
    for (;;) {
      auto more = r.NextMember(key);
      if (!more || !*more) break;
      if (key == "code" && r.Peek() != '"' && r.Peek() != '{' && r.Peek() != '[') {
        auto n = r.ReadNumber();
        if (!n) break;
        int v = 0;
        auto [end, ec] = std::from_chars(n->data(), n->data() + n->size(), v);
        // from_chars must consume the whole number: 410 is taken, while 4.5 or 1e3 stops early and
        // leaves the code unchanged.
        if (ec == std::errc() && end == n->data() + n->size()) code = v;
      } else if (!r.SpanValue()) {
        break;
      }
    }
  }
  kube::ResponseContext ctx;
  ctx.Verb = "WATCH";
  return kube::ErrorFromResponse(code, std::string_view(object), ctx);
}

namespace {

Result<std::optional<WatchEvent>> ParseEvent(std::string_view line) {
  const auto not_object = [] { return Fail("watch event is not a JSON object"); };
  json::Reader r(line);
  if (r.Peek() != '{' || !r.BeginObject()) return not_object();
  WatchEvent ev;
  bool has_object = false;
  std::string key;
  for (;;) {
    auto more = r.NextMember(key);
    if (!more) return not_object();
    if (!*more) break;
    if (key == "type" && r.Peek() == '"') {
      if (!r.ReadString(ev.type)) return not_object();
    } else if (key == "object") {
      // A value that isn't an object, such as null, is skipped here and reported below as a
      // missing object.
      has_object = r.Peek() == '{';
      auto v = r.SpanValue();
      if (!v) return not_object();
      if (has_object) ev.object.assign(*v);
    } else if (!r.SpanValue()) {
      return not_object();
    }
  }
  if (!r.AtEnd()) return not_object();
  if (ev.type.empty()) return Fail("watch event has no type");
  if (!has_object) return Failf("watch event {} has no object", ev.type);
  return std::optional<WatchEvent>(std::move(ev));
}

}  // namespace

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
    // Advances before parsing, so a bad line is consumed and a later call goes on with the line
    // after it.
    pos_ = nl + 1;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    return ParseEvent(line);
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
      // A blank or empty tail gives nullopt and a clean end, a whole event is returned, and a cut
      // one fails to parse.
      auto last = decoder_.Next();
      if (!last) return Fail("watch stream ended inside an event");
      if (*last) return last;
      return std::optional<WatchEvent>();
    }
    decoder_.Feed(chunk);
  }
}

}  // namespace trelvix::kube::client
