#include "platform/proto/registry.h"

namespace trelvix::proto {

void Registry::RegisterType(std::string_view full_name, const MessageType& type) {
  std::lock_guard lock(mu_);
  messages_.insert_or_assign(std::string(full_name), &type);
  events_.push_back({Event::kMessage, std::string(full_name)});
}

void Registry::RegisterMapType(std::string_view full_name, const MapType& type) {
  std::lock_guard lock(mu_);
  maps_.insert_or_assign(std::string(full_name), &type);
  events_.push_back({Event::kMap, std::string(full_name)});
}

void Registry::RegisterFile(std::string_view name, std::span<const std::uint8_t> gz) {
  std::lock_guard lock(mu_);
  files_.insert_or_assign(std::string(name), gz);
  events_.push_back({Event::kFile, std::string(name)});
}

const MessageType* Registry::FindMessage(std::string_view full_name) const {
  std::lock_guard lock(mu_);
  auto it = messages_.find(full_name);
  return it == messages_.end() ? nullptr : it->second;
}

const MapType* Registry::FindMap(std::string_view full_name) const {
  std::lock_guard lock(mu_);
  auto it = maps_.find(full_name);
  return it == maps_.end() ? nullptr : it->second;
}

std::span<const std::uint8_t> Registry::FindFile(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = files_.find(name);
  return it == files_.end() ? std::span<const std::uint8_t>() : it->second;
}

std::vector<Registry::Event> Registry::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::pair<std::string, std::span<const std::uint8_t>>> Registry::Files() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::span<const std::uint8_t>>> out;
  for (const auto& e : events_) {
    if (e.kind == Event::kFile) out.emplace_back(e.name, files_.at(e.name));
  }
  return out;
}

Registry& GlobalRegistry() {
  static Registry* r = new Registry();  // never destroyed: used until the process ends
  return *r;
}

}  // namespace trelvix::proto
