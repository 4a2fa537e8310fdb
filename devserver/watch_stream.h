#pragma once

// One watch response: JSON lines {"type":..,"object":..} written as the store changes,
// with bookmarks, a timeout and the stream faults of Faults. An event's line is made once
// for every watch that sends it in the same form (EventEncodings), and a watch that is
// behind writes the lines it has waiting at once: on a plain connection straight from the
// shared lines, framing and all in one system call.

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/faults.h"
#include "devserver/negotiation.h"
#include "devserver/store.h"
#include "platform/base/nlohmann_json.h"

namespace httplib {
class DataSink;
}

namespace trelvix::devserver {

struct WatchSettings {
  bool bookmarks = false;
  std::chrono::milliseconds bookmark_interval{5000};
  std::chrono::steady_clock::time_point deadline;
  OutputMedia media;  // metadata-only objects when it asks for PartialObjectMetadata
  // False for an HTTP/1.0 client, which knows no chunked coding: the lines go as they are,
  // and the close ends the body, as Go's server sends a body of unknown length to one.
  bool chunked = true;
};

// What the object of a watch event is written as: the key of its encoding on the event, and
// how to make it.
class WatchForm {
 public:
  WatchForm(const ResourceType& type, const std::string& version, const OutputMedia& media);
  // The event line {"object":..,"type":..}\n of `event` as `type` (ADDED, MODIFIED,
  // DELETED), shared by every watch of this form. A MODIFIED event sent as DELETED (its
  // object left the selection) carries the object before it, at the event's version.
  EventEncodings::Bytes Line(const std::string& type, const Event& event) const;
  // The same line made for one watch, of an object that is not an event (an initial one).
  std::string Line(const std::string& type, const nlohmann::json& object) const;

 private:
  std::string ObjectText(const nlohmann::json& object) const;

  OutputMedia media_;
  std::string api_version_;
  std::string kind_;
  std::string key_;  // of the form; a line's adds the type
  // The keys of the lines of the event types, made once: a watch looks them up per event.
  std::vector<std::pair<std::string, std::string>> line_keys_;
  std::string left_key_;  // of the DELETED line of an object leaving the selection
};

class WatchStream {
 public:
  // `initial` and `error` lines go out first; an `error` line ends the stream. `watch` (null
  // for a stream that is only an error) gives the events from `position` on.
  WatchStream(Store& store, Faults& faults, const std::atomic<bool>& stopping, ResourceType type,
              std::string version, std::shared_ptr<Store::Watch> watch, uint64_t position,
              WatchSettings settings);

  void AddInitial(const nlohmann::json& object);
  // The bookmark that ends the initial events (sendInitialEvents), at the version they show.
  void AddInitialEventsEnd();
  void AddError(const nlohmann::json& status);

  // The body of the response: false cuts the connection.
  bool Provide(httplib::DataSink& sink);

 private:
  bool Cut() const;
  std::string Bookmark(bool initial_events_end = false) const;
  // One chunk of the body made of `parts` (or `parts` alone, where the body is not chunked).
  // `direct_` tells whether it went to the socket itself or through the library.
  bool WriteChunk(httplib::DataSink& sink, std::span<const std::string_view> parts);
  bool Write(httplib::DataSink& sink, const std::string& line);
  // The lines of events read from the store: in one write where no stream fault applies.
  bool WriteEvents(httplib::DataSink& sink, const std::vector<Store::WatchEvent>& events);
  void Pause(std::chrono::milliseconds d) const;

  Store& store_;  // which it reads, and trims when its lines put the history over its bound
  Faults& faults_;
  const std::atomic<bool>& stopping_;
  ResourceType type_;
  std::string version_;
  WatchForm form_;
  std::shared_ptr<Store::Watch> watch_;
  uint64_t delivered_;  // every event up to here was sent or filtered out
  WatchSettings settings_;
  uint64_t drop_generation_;
  std::chrono::steady_clock::time_point next_bookmark_;
  // The initial events, and then at most one event line: the events still to send wait in
  // the store's queue of the watch, which is bounded.
  std::deque<std::string> pending_;
  bool end_after_pending_ = false;
  // Whether the last chunk was written to the socket itself: then the body goes on without
  // returning to the library, whose loop looks at the socket before every call.
  bool direct_ = false;
  // Of one write, their memory kept from write to write: the lines and their framing, and
  // through the library their concatenation.
  std::vector<EventEncodings::Bytes> lines_;
  std::vector<std::string_view> parts_;
  std::vector<iovec> iov_;
  std::string batch_;
};

}  // namespace trelvix::devserver
