/*
 * Reads an object's identifying metadata out of its JSON text in one forward pass, and keeps
 * decoded items in a sorted map behind a mutex. MetadataOf walks the top-level members, hands the
 * metadata object to ReadMetadata and skips the rest; MetaOf adds the name check. Lookups return
 * copies, while changes hand back the items they displaced, so no caller holds a reference into
 * the map.
 */
#include "platform/kube/runtime/store.h"

#include "platform/json/reader.h"

namespace trelvix::kube::runtime {

// Splits at the first slash only: "a/b" gives namespace a and name b, "b" gives an empty
// namespace, and "a/b/c" gives the name "b/c".
ObjectKey ObjectKey::Parse(const std::string& key) {
  auto slash = key.find('/');
  if (slash == std::string::npos) return {"", key};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

namespace {

// A string member, or null (read as empty); any other value is skipped.
Status ReadText(json::Reader& r, std::string& out) {
  char c = r.Peek();
  if (c == '"') return r.ReadString(out);
  // Cleared so that a repeated member whose later value is null does not keep the earlier string.
  out.clear();
  auto v = r.SpanValue();
  if (!v) return std::unexpected(v.error());
  return {};
}

Status ReadMetadata(json::Reader& r, ObjectMeta& m) {
  if (r.Peek() != '{') {
    auto v = r.SpanValue();
    if (!v) return std::unexpected(v.error());
    return {};
  }
  if (auto st = r.BeginObject(); !st) return st;
  std::string key;
  for (;;) {
    auto more = r.NextMember(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    Status st;
    if (key == "namespace") st = ReadText(r, m.key.Namespace);
    else if (key == "name") st = ReadText(r, m.key.Name);
    else if (key == "resourceVersion") st = ReadText(r, m.resource_version);
    else if (key == "uid") st = ReadText(r, m.uid);
    else if (key == "deletionTimestamp") st = ReadText(r, m.deletion_timestamp);
    else if (key == "finalizers" && r.Peek() == '[') {
      // A repeated finalizers member replaces the earlier list instead of adding to it.
      m.finalizers.clear();
      if (st = r.BeginArray(); !st) return st;
      for (;;) {
        auto next = r.NextElement();
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        // An element that is not a string is still pushed, as empty text, so the list keeps its
        // length.
        std::string f;
        if (st = ReadText(r, f); !st) return st;
        m.finalizers.push_back(std::move(f));
      }
    } else {
      // An unwanted value still has to be consumed, or the reader would not stand at the next
      // member when the loop comes round.
      auto v = r.SpanValue();
      if (!v) return std::unexpected(v.error());
    }
    if (!st) return st;
  }
}

}  // namespace

Result<ObjectMeta> MetaOf(std::string_view object) {
  auto m = MetadataOf(object);
  // Testing m first lets a read error through as it is; only metadata that was read gets the name
  // check.
  if (m && m->key.Name.empty()) return Fail("object has no metadata.name");
  return m;
}

Result<ObjectMeta> MetadataOf(std::string_view object) {
  json::Reader r(object);
  if (r.Peek() != '{') return Fail("object is not a JSON object");
  ObjectMeta m;
  bool has_metadata = false;
  if (auto st = r.BeginObject(); !st) return std::unexpected(st.error());
  std::string key;
  for (;;) {
    auto more = r.NextMember(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    // Metadata that is null or otherwise not an object is skipped and leaves has_metadata false,
    // so it ends in the same error as a missing member.
    if (key == "metadata" && r.Peek() == '{') {
      has_metadata = true;
      if (auto st = ReadMetadata(r, m); !st) return std::unexpected(st.error());
    } else if (auto v = r.SpanValue(); !v) {
      return std::unexpected(v.error());
    }
  }
  // Text after the closing brace fails the whole read, even though the metadata has been found by
  // then.
  if (!r.AtEnd()) return std::unexpected(r.SyntaxError("after top-level value"));
  if (!has_metadata) return Fail("object has no metadata");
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
    // An empty ns matches every item, so objects without a namespace cannot be listed on their
    // own.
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
  // item is passed as an lvalue, so when the key already exists it is still whole and can be moved
  // in below.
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
  // After the swap the parameter holds the old content. With a and b stored and b and c passed in,
  // the caller gets a and b back and can tell that a is gone. Readers see the old map or the new
  // one, not a mix.
  items_.swap(items);
  return items;
}

}  // namespace trelvix::kube::runtime
