#pragma once

// The process-wide protobuf registry: message names, map-entry names and compressed file
// descriptors, in registration order. Packages fill it from their explicit init functions.

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::proto {

// Run-time handle of a message type.
struct MessageType {
  std::string_view name;
  std::string_view full_name;
  std::string_view file;
  std::type_index type;
  void* (*make)();
  void (*destroy)(void*);
  Result<std::vector<std::uint8_t>> (*marshal)(const void*);
  Status (*unmarshal)(void*, std::span<const std::uint8_t>);
  void (*reset)(void*);
};

// Run-time handle of a map type (the type of a map field).
struct MapType {
  std::type_index type;
  std::string_view label;  // "map[string]EndpointsGrouped"
};

class Registry {
 public:
  struct Event {
    enum Kind { kMessage, kMap, kFile } kind;
    std::string name;
  };

  void RegisterType(std::string_view full_name, const MessageType& type);
  void RegisterMapType(std::string_view full_name, const MapType& type);
  void RegisterFile(std::string_view name, std::span<const std::uint8_t> gz_descriptor);

  const MessageType* FindMessage(std::string_view full_name) const;
  const MapType* FindMap(std::string_view full_name) const;
  std::span<const std::uint8_t> FindFile(std::string_view name) const;
  // Every registration in the order it was made.
  std::vector<Event> Events() const;
  // Files in registration order, with their compressed descriptors.
  std::vector<std::pair<std::string, std::span<const std::uint8_t>>> Files() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, const MessageType*, std::less<>> messages_;
  std::map<std::string, const MapType*, std::less<>> maps_;
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> files_;
  std::vector<Event> events_;
};

Registry& GlobalRegistry();

template <class M>
const MessageType& MessageTypeOf();

template <class MapT>
const MapType& MapTypeOf();

}  // namespace trelvix::proto
