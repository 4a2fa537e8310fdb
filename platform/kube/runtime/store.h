#pragma once

// The informer's cache of one kind: decoded objects by namespace/name. Objects are held as
// immutable shared values; readers get them to copy from, so nothing a reconciler does
// can change the cache.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace trelvix::kube::runtime {

// Namespace and name of an object; the queue key is its text form.
struct ObjectKey {
  std::string Namespace;
  std::string Name;

  // "namespace/name", or "name" for an empty namespace.
  std::string String() const { return Namespace.empty() ? Name : Namespace + "/" + Name; }
  static ObjectKey Parse(const std::string& key);
  friend auto operator<=>(const ObjectKey&, const ObjectKey&) = default;
};

// What the cache knows of an object without its type.
struct ObjectMeta {
  ObjectKey key;
  std::string resource_version;
  std::string uid;
};

// Reads metadata.namespace, name, resourceVersion and uid; fails without a name.
Result<ObjectMeta> MetaOf(const nlohmann::json& object);

// A decoded object of the store's type, immutable once stored.
using StoredObject = std::shared_ptr<const void>;
using Decoder = std::function<Result<StoredObject>(const nlohmann::json&)>;

// The decoder for T from a function that reads T from JSON.
template <typename T>
Decoder DecoderFor(std::function<Result<T>(const nlohmann::json&)> decode) {
  return [decode = std::move(decode)](const nlohmann::json& j) -> Result<StoredObject> {
    auto r = decode(j);
    if (!r) return std::unexpected(r.error());
    return std::static_pointer_cast<const void>(std::make_shared<const T>(std::move(*r)));
  };
}

class Store {
 public:
  struct Item {
    ObjectMeta meta;
    StoredObject object;
  };

  explicit Store(std::type_index type) : type_(type) {}

  std::type_index type() const { return type_; }
  std::optional<Item> Get(const ObjectKey& key) const;
  std::vector<Item> List(const std::string& ns = {}) const;
  size_t Size() const;
  std::vector<ObjectKey> Keys() const;

  // Returns the previous item when there was one.
  std::optional<Item> Upsert(Item item);
  std::optional<Item> Remove(const ObjectKey& key);
  // Swaps the whole content; returns the old content.
  std::map<ObjectKey, Item> Replace(std::map<ObjectKey, Item> items);

 private:
  std::type_index type_;
  mutable std::mutex mu_;
  std::map<ObjectKey, Item> items_;
};

}  // namespace trelvix::kube::runtime
