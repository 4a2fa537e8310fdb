/*
 * Turns the whole store into one JSON document and back. Snapshot labels each object with the id
 * of its type. Restore needs those types to have been added already, refuses the document at the
 * first bad entry, and otherwise replaces the contents, sets the counter and ends open watches.
 */
#include <algorithm>

#include "devserver/object_meta.h"
#include "devserver/store.h"
#include "devserver/store_internal.h"

// The saved state: every object and the resourceVersion counter.

namespace trelvix::devserver {

using nlohmann::json;
using namespace store_internal;

json Store::Snapshot() const {
  std::lock_guard lock(mu_);
  json objects = json::array();
  for (const auto& [id, entry] : types_) {
    for (const auto& [key, object] : entry.objects) {
      objects.push_back({{"type", id}, {"object", object}});
    }
  }
  return {{"resourceVersion", std::to_string(resource_version_)}, {"objects", std::move(objects)}};
}

Status Store::Restore(const json& snapshot, bool clean) {
  uint64_t version = 0;
  if (!snapshot.is_object() || !snapshot.contains("resourceVersion") ||
      !snapshot["resourceVersion"].is_string() ||
      !ParseVersion(snapshot["resourceVersion"].get<std::string>(), version) ||
      !snapshot.contains("objects") || !snapshot["objects"].is_array()) {
    return Fail("not a saved store: resourceVersion or objects missing");
  }
  std::lock_guard lock(mu_);
  // Filled completely before the store is touched, so a bad entry halfway leaves the old contents
  // in place.
  std::map<std::string, std::map<std::pair<std::string, std::string>, json>> loaded;
  for (const auto& item : snapshot["objects"]) {
    if (!item.is_object() || !item.contains("type") || !item["type"].is_string() ||
        !item.contains("object") || !item["object"].is_object()) {
      return Fail("a saved object has no type or object");
    }
    std::string id = item["type"].get<std::string>();
    if (!types_.contains(id)) {
      return Failf("it holds objects of {}, which is not served (give its CRD with --crd)", id);
    }
    const json& object = item["object"];
    std::string name = MetaString(object, "name");
    if (name.empty()) return Failf("a saved object of {} has no name", id);
    loaded[id][{MetaString(object, "namespace"), name}] = object;
  }
  for (auto& [id, entry] : types_) {
    auto it = loaded.find(id);
    // Types without saved objects are emptied too.
    entry.objects = it == loaded.end() ? decltype(entry.objects){} : std::move(it->second);
  }
  // Unless the save was clean, the counter moves past the saved one: 100 gives at least 101, or
  // the clock's version if that is higher.
  resource_version_ = clean ? version : std::max(version + 1, ClockVersion());
  // Every object was replaced: what an open watch saw no longer leads to what is stored.
  ExpireWatchesLocked();
  // Wakes waiting readers, which would otherwise not notice the replacement yet.
  changed_.notify_all();
  return {};
}

}  // namespace trelvix::devserver
