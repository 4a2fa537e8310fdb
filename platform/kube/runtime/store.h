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
#include <string_view>
#include <typeindex>
#include <vector>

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

// What the cache knows of an object without its type: enough to find it, and to release
// its finalizers when the rest of it does not decode.
struct ObjectMeta {
  ObjectKey key;
  std::string resource_version;
  std::string uid;
  std::string deletion_timestamp;  // as sent; empty while the object lives
  std::vector<std::string> finalizers;
};

// Reads metadata.namespace, name, resourceVersion, uid, deletionTimestamp and finalizers of
// one object's JSON text, at any nesting depth of the rest; fails without a name.
Result<ObjectMeta> MetaOf(std::string_view object);
// The same without the name check (a bookmark has only metadata.resourceVersion).
Result<ObjectMeta> MetadataOf(std::string_view object);

// A decoded object of the store's type, immutable once stored.
using StoredObject = std::shared_ptr<const void>;
struct Decoded {
  ObjectMeta meta;
  StoredObject object;
};
// Reads one object's JSON text.
using Decoder = std::function<Result<Decoded>(std::string_view)>;

// The decoder for T from a function that reads T from JSON text, and optionally one that
// takes the metadata from the typed object (saving a second read of the text).
template <typename T>
Decoder DecoderFor(std::function<Result<T>(std::string_view)> decode,
                   std::function<ObjectMeta(const T&)> meta = {}) {
  return [decode = std::move(decode), meta = std::move(meta)](std::string_view text) -> Result<Decoded> {
    auto r = decode(text);
    if (!r) return std::unexpected(r.error());
    Decoded out;
    if (meta) {
      out.meta = meta(*r);
    } else {
      auto m = MetadataOf(text);
      if (!m) return std::unexpected(m.error());
      out.meta = std::move(*m);
    }
    out.object = std::static_pointer_cast<const void>(std::make_shared<const T>(std::move(*r)));
    return out;
  };
}

class Store {
 public:
  // An object that does not decode is kept by its metadata alone: object is null and
  // decode_error says why.
  struct Item {
    ObjectMeta meta;
    StoredObject object;
    std::string decode_error;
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
