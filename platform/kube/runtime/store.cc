#include "platform/kube/runtime/store.h"

namespace trelvix::kube::runtime {

ObjectKey ObjectKey::Parse(const std::string& key) {
  auto slash = key.find('/');
  if (slash == std::string::npos) return {"", key};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

Result<ObjectMeta> MetaOf(const nlohmann::json& object) {
  if (!object.is_object()) return Fail("object is not a JSON object");
  auto md = object.find("metadata");
  if (md == object.end() || !md->is_object()) return Fail("object has no metadata");
  auto text = [&](const char* key) -> std::string {
    auto it = md->find(key);
    return it != md->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ObjectMeta m{{text("namespace"), text("name")}, text("resourceVersion"), text("uid")};
  if (m.key.Name.empty()) return Fail("object has no metadata.name");
  return m;
}

std::optional<Store::Item> Store::Get(const ObjectKey& key) const {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<Store::Item> Store::List(const std::string& ns) const {
  std::lock_guard lock(mu_);
  std::vector<Item> out;
  for (const auto& [key, item] : items_) {
    if (ns.empty() || key.Namespace == ns) out.push_back(item);
  }
  return out;
}

size_t Store::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::vector<ObjectKey> Store::Keys() const {
  std::lock_guard lock(mu_);
  std::vector<ObjectKey> out;
  for (const auto& [key, item] : items_) out.push_back(key);
  return out;
}

std::optional<Store::Item> Store::Upsert(Item item) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = items_.try_emplace(item.meta.key, item);
  if (inserted) return std::nullopt;
  Item old = std::move(it->second);
  it->second = std::move(item);
  return old;
}

std::optional<Store::Item> Store::Remove(const ObjectKey& key) {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  Item old = std::move(it->second);
  items_.erase(it);
  return old;
}

std::map<ObjectKey, Store::Item> Store::Replace(std::map<ObjectKey, Item> items) {
  std::lock_guard lock(mu_);
  items_.swap(items);
  return items;
}

}  // namespace trelvix::kube::runtime
