#include "devserver/watch_stream.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <thread>

#include "devserver/api_status.h"
#include "devserver/connections.h"
#include "devserver/object_meta.h"

namespace trelvix::devserver {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A watch that is behind sends at most this many events, and about this many bytes, per write.
constexpr size_t kBatchEvents = 256;
constexpr size_t kBatchBytes = size_t{64} << 10;

}  // namespace

WatchForm::WatchForm(const ResourceType& type, const std::string& version, const OutputMedia& media)
    : media_(media), api_version_(type.ApiVersion(version)), kind_(type.kind) {
  // A watch asking for the list shape streams whole objects in its version, as a real one.
  if (media_.as != "PartialObjectMetadata") media_.as.clear();
  key_ = media_.as.empty() ? "object " + api_version_ + " " + kind_
                           : "as " + media_.as + " " + media_.as_api_version;
  for (std::string type : {"ADDED", "MODIFIED", "DELETED"})
    line_keys_.emplace_back(type, type + " " + key_);
  left_key_ = "DELETED previous " + key_;
}

std::string WatchForm::ObjectText(const json& object) const {
  if (!media_.as.empty()) return DumpJson(ShapeWatchObject(media_, object));
  auto has = [&object](const char* key, const std::string& value) {
    auto it = object.find(key);
    return it != object.end() && *it == value;
  };
  // A stored object carries its storage version's apiVersion and kind; only a watch in
  // another version needs a copy with them rewritten.
  if (has("apiVersion", api_version_) && has("kind", kind_)) return DumpJson(object);
  json converted = object;
  converted["apiVersion"] = api_version_;
  converted["kind"] = kind_;
  return DumpJson(converted);
}

namespace {

// The event object {"object": ..., "type": ...} as nlohmann writes it (keys in order),
// assembled around the object's text.
std::string LineAround(std::string_view object, const std::string& type) {
  std::string type_text = DumpJson(type);
  std::string line;
  line.reserve(object.size() + type_text.size() + 22);
  line.append("{\"object\":").append(object).append(",\"type\":").append(type_text).append("}\n");
  return line;
}

// The object's text in a line LineAround made for `type`.
std::string_view ObjectInLine(std::string_view line, const std::string& type) {
  constexpr size_t kHead = sizeof("{\"object\":") - 1;
  size_t tail = sizeof(",\"type\":") - 1 + DumpJson(type).size() + 2;
  return line.substr(kHead, line.size() - kHead - tail);
}

}  // namespace

EventEncodings::Bytes WatchForm::Line(const std::string& type, const Event& event) const {
  // An object that leaves the selection goes as it was, at the change's version, as from a
  // real server's watch cache; other lines carry the object as it is now.
  if (type == "DELETED" && event.type == "MODIFIED") {
    return event.encoded.Get(left_key_, [&] {
      json before = event.previous;
      before["metadata"]["resourceVersion"] = std::to_string(event.resource_version);
      return LineAround(ObjectText(before), type);
    });
  }
  auto known = std::find_if(line_keys_.begin(), line_keys_.end(),
                            [&type](const auto& k) { return k.first == type; });
  std::string made = known == line_keys_.end() ? type + " " + key_ : "";
  const std::string& key = known == line_keys_.end() ? made : known->second;
  return event.encoded.Get(key, [&] {
    // A line of another type holds the same object's text: only one copy of it is made and
    // kept per type sent, and the event keeps no text but its lines.
    for (const auto& [other_type, other_key] : line_keys_) {
      if (other_type == type) continue;
      if (EventEncodings::Bytes other = event.encoded.Find(other_key))
        return LineAround(ObjectInLine(*other, other_type), type);
    }
    return LineAround(ObjectText(event.object), type);
  });
}

std::string WatchForm::Line(const std::string& type, const json& object) const {
  return LineAround(ObjectText(object), type);
}

WatchStream::WatchStream(Store& store, Faults& faults, const std::atomic<bool>& stopping,
                         ResourceType type, std::string version,
                         std::shared_ptr<Store::Watch> watch, uint64_t position,
                         WatchSettings settings)
    : store_(store),
      faults_(faults),
      stopping_(stopping),
      type_(std::move(type)),
      version_(std::move(version)),
      form_(type_, version_, settings.media),
      watch_(std::move(watch)),
      delivered_(position),
      settings_(settings),
      drop_generation_(faults.drop_generation.load()),
      next_bookmark_(Clock::now() + settings.bookmark_interval) {}

void WatchStream::AddInitial(const json& object) {
  pending_.push_back(form_.Line("ADDED", object));
}

void WatchStream::AddInitialEventsEnd() { pending_.push_back(Bookmark(true)); }

void WatchStream::AddError(const json& status) {
  pending_.push_back(DumpJson(json{{"type", "ERROR"}, {"object", status}}) + "\n");
  end_after_pending_ = true;
}

std::string WatchStream::Bookmark(bool initial_events_end) const {
  json object = {{"kind", type_.kind},
                 {"apiVersion", type_.ApiVersion(version_)},
                 {"metadata", {{"resourceVersion", std::to_string(delivered_)}}}};
  if (initial_events_end)
    object["metadata"]["annotations"] = {{"k8s.io/initial-events-end", "true"}};
  return json{{"type", "BOOKMARK"}, {"object", ShapeWatchObject(settings_.media, object)}}.dump() +
         "\n";
}

bool WatchStream::Cut() const {
  return stopping_.load() || faults_.drop_generation.load() != drop_generation_;
}

void WatchStream::Pause(std::chrono::milliseconds d) const {
  auto until = Clock::now() + d;
  while (!Cut() && Clock::now() < until) {
    std::this_thread::sleep_for(
        std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(10)));
  }
}

bool WatchStream::WriteChunk(httplib::DataSink& sink, std::span<const std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  if (size == 0) return true;  // an empty chunk would end the body
  // Framed as the library frames a chunk: the size in hex, the bytes, each line ended by CRLF.
  char head[20];
  char* end = std::to_chars(head, head + sizeof head - 2, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  static constexpr char kEnd[] = "\r\n";
  iov_.clear();
  if (settings_.chunked) {
    iov_.push_back({.iov_base = head, .iov_len = static_cast<size_t>(end - head)});
  }
  for (std::string_view p : parts)
    iov_.push_back({.iov_base = const_cast<char*>(p.data()), .iov_len = p.size()});
  if (settings_.chunked) iov_.push_back({.iov_base = const_cast<char*>(kEnd), .iov_len = 2});
  if (std::optional<bool> written = WriteOnServedConnection(iov_)) {
    direct_ = true;
    return *written;
  }
  direct_ = false;
  if (parts.size() == 1) return sink.write(parts[0].data(), parts[0].size());
  batch_.clear();
  for (std::string_view p : parts) batch_.append(p);
  bool ok = sink.write(batch_.data(), batch_.size());
  if (batch_.capacity() > 2 * kBatchBytes) std::string().swap(batch_);
  return ok;
}

bool WatchStream::Write(httplib::DataSink& sink, const std::string& line) {
  int cut = faults_.cut_next_events.load();
  while (cut > 0 && !faults_.cut_next_events.compare_exchange_weak(cut, cut - 1)) {
  }
  std::string_view part = line;
  if (cut > 0) {
    part = part.substr(0, line.size() / 2);
    WriteChunk(sink, {&part, 1});
    return false;
  }
  return WriteChunk(sink, {&part, 1});
}

bool WatchStream::WriteEvents(httplib::DataSink& sink,
                              const std::vector<Store::WatchEvent>& events) {
  if (faults_.stream_delay_ms.load() > 0 || faults_.cut_next_events.load() > 0) {
    // One event at a time, each delayed or cut as the faults say.
    for (const auto& [type, event] : events) {
      if (auto d = faults_.stream_delay_ms.load(); d > 0) {
        Pause(std::chrono::milliseconds(d));
        if (Cut()) return false;
      }
      bool ok = Write(sink, *form_.Line(type, *event));
      store_.TrimEncoded();
      if (!ok) return false;
    }
    return true;
  }
  bool ok = true;
  size_t bytes = 0;
  for (size_t i = 0; i < events.size(); i++) {
    lines_.push_back(form_.Line(events[i].type, *events[i].event));
    parts_.emplace_back(*lines_.back());
    bytes += lines_.back()->size();
    if (bytes >= kBatchBytes || i + 1 == events.size()) {
      ok = WriteChunk(sink, parts_);
      lines_.clear();
      parts_.clear();
      bytes = 0;
      // The lines made for them count in the history's bound from now on: a watch far behind
      // makes many before it reads again.
      store_.TrimEncoded();
      if (!ok) break;
    }
  }
  lines_.clear();  // the lines are the events', kept with them
  parts_.clear();
  return ok;
}

bool WatchStream::Provide(httplib::DataSink& sink) {
  while (true) {
    if (Cut()) return false;
    if (!pending_.empty()) {
      std::string line = std::move(pending_.front());
      pending_.pop_front();
      if (auto d = faults_.stream_delay_ms.load(); d > 0) {
        Pause(std::chrono::milliseconds(d));
        if (Cut()) return false;
      }
      if (!Write(sink, line)) return false;
      if (pending_.empty() && end_after_pending_) {
        sink.done();
        return true;
      }
      if (!direct_) return true;
      continue;
    }
    auto now = Clock::now();
    bool bookmarks = settings_.bookmarks || faults_.bookmarks_only.load();
    if (now >= settings_.deadline) {
      if (bookmarks && !Write(sink, Bookmark())) return false;
      sink.done();
      return true;
    }
    if (bookmarks && now >= next_bookmark_) {
      next_bookmark_ = now + settings_.bookmark_interval;
      if (!Write(sink, Bookmark())) return false;
      if (!direct_) return true;
      continue;
    }
    auto wake_at = settings_.deadline;
    if (bookmarks) wake_at = std::min(wake_at, next_bookmark_);
    // A stop, a drop of the watches and bookmarks-only wake the watches themselves, and the
    // other stream faults act on the next write; this wake is for a client gone away, which an
    // idle watch would not see otherwise. Once a second, not every 100 ms: 500 idle watches
    // cost 6 to 8% of a core instead of 11 to 18%.
    wake_at = std::min(wake_at, now + std::chrono::seconds(1));
    if (watch_ == nullptr) {
      sink.done();
      return true;
    }
    Store::WatchRead read = store_.NextEvents(
        *watch_, wake_at, [this] { return Cut(); }, kBatchEvents);
    if (read.fell_behind) {
      // Its events are gone: ended as a real server ends a watch too old to go on, so that the
      // client lists again at once instead of watching on from where the gap begins.
      watch_.reset();
      AddError(
          StatusBody(StatusOf(Expired("The resourceVersion for the provided watch is too old."))));
      continue;
    }
    if (faults_.bookmarks_only.load()) {
      if (!sink.is_writable()) return false;
      continue;
    }
    delivered_ = read.position;
    // The write finds a connection gone itself.
    if (!read.events.empty()) {
      if (!WriteEvents(sink, read.events)) return false;
      if (!direct_) return true;
      continue;
    }
    if (!sink.is_writable()) return false;
  }
}

}  // namespace trelvix::devserver
