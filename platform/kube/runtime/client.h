#pragma once

// The client a reconciler uses: reads come from the informer cache as independent copies,
// writes go to the API. Each type is registered once with its resource and JSON codec;
// reads of a type without a cache go to the API. Bodies are JSON text, read and written by
// the codec directly.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/base/error.h"
#include "platform/kube/runtime/api.h"
#include "platform/kube/runtime/informer.h"
#include "platform/kube/runtime/store.h"

namespace trelvix::kube::runtime {

template <typename T>
struct Codec {
  std::function<Result<T>(std::string_view)> decode;
  std::function<Result<std::string>(const T&)> encode;
  // Optional: the metadata of a typed object, which spares reading it from the text again.
  std::function<ObjectMeta(const T&)> meta{};
};

// The API's not-found error for a resource and name (code 404, reason NotFound).
Error NotFoundError(const ResourceInfo& resource, const std::string& name);

// The detail of the error a read returns for an object that is cached but does not decode
// into its type: its metadata, so that a reconciler can still release it.
class UndecodableObject : public ErrorDetail {
 public:
  UndecodableObject(ObjectMeta meta, std::string reason) : meta(std::move(meta)), reason(std::move(reason)) {}
  ObjectMeta meta;
  std::string reason;
};
inline const UndecodableObject* UndecodableOf(const Error& err) { return err.As<UndecodableObject>(); }

class Client {
 public:
  explicit Client(std::shared_ptr<Api> api) : api_(std::move(api)) {}

  template <typename T>
  Status Register(ResourceInfo resource, Codec<T> codec, const Informer* informer = nullptr) {
    if (!codec.decode || !codec.encode) return Failf("codec for {} is incomplete", resource.kind);
    Entry e;
    e.resource = std::move(resource);
    e.informer = informer;
    e.decode = DecoderFor<T>(codec.decode, codec.meta);
    e.encode = [enc = codec.encode](const void* obj) { return enc(*static_cast<const T*>(obj)); };
    if (codec.meta) e.meta = [m = codec.meta](const void* obj) { return m(*static_cast<const T*>(obj)); };
    std::lock_guard lock(mu_);
    if (!types_.emplace(std::type_index(typeid(T)), std::move(e)).second) {
      return Failf("type for {} registered twice", resource.kind);
    }
    return {};
  }

  // Copies the cached object into out; NotFound when the cache does not hold it.
  template <typename T>
  Status Get(const ObjectKey& key, T& out) const {
    auto e = Lookup(typeid(T));
    if (!e) return std::unexpected(e.error());
    auto obj = GetStored(**e, key);
    if (!obj) return std::unexpected(obj.error());
    out = *std::static_pointer_cast<const T>(*obj);
    return {};
  }

  // Copies of the cached objects of a namespace, or of all namespaces for "". Objects that
  // do not decode are left out.
  template <typename T>
  Result<std::vector<T>> List(const std::string& ns = {}) const {
    auto e = Lookup(typeid(T));
    if (!e) return std::unexpected(e.error());
    if ((*e)->informer == nullptr) return Failf("no cache for {}", (*e)->resource.kind);
    std::vector<T> out;
    for (const auto& item : (*e)->informer->store().List(ns)) {
      if (item.object) out.push_back(*std::static_pointer_cast<const T>(item.object));
    }
    return out;
  }

  // Replaces the finalizer list of an object known only by its metadata (one that does not
  // decode): a merge patch of metadata.finalizers, guarded by its resourceVersion.
  template <typename T>
  Status SetFinalizers(const ObjectMeta& meta, const std::vector<std::string>& finalizers) const {
    auto e = Lookup(typeid(T));
    if (!e) return std::unexpected(e.error());
    return PatchFinalizers(**e, meta, finalizers);
  }

  // Sends the whole object; on success obj becomes the server's answer.
  template <typename T>
  Status Update(T& obj) const { return Write(obj, Verb::kUpdate); }
  template <typename T>
  Status UpdateStatus(T& obj) const { return Write(obj, Verb::kUpdateStatus); }
  template <typename T>
  Status Create(T& obj) const { return Write(obj, Verb::kCreate); }
  template <typename T>
  Status Delete(const T& obj) const {
    auto e = Lookup(typeid(T));
    if (!e) return std::unexpected(e.error());
    auto meta = MetaOfObject(**e, &obj);
    if (!meta) return std::unexpected(meta.error());
    auto r = api_->Delete((*e)->resource, meta->key.Namespace, meta->key.Name, {});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  Api& api() const { return *api_; }

 private:
  enum class Verb { kUpdate, kUpdateStatus, kCreate };
  struct Entry {
    ResourceInfo resource;
    const Informer* informer = nullptr;
    Decoder decode;
    std::function<Result<std::string>(const void*)> encode;
    std::function<ObjectMeta(const void*)> meta;
  };

  Result<const Entry*> Lookup(std::type_index type) const;
  Result<StoredObject> GetStored(const Entry& e, const ObjectKey& key) const;
  Result<StoredObject> WriteStored(const Entry& e, const void* obj, Verb verb) const;
  Result<ObjectMeta> MetaOfObject(const Entry& e, const void* obj) const;
  Status PatchFinalizers(const Entry& e, const ObjectMeta& meta, const std::vector<std::string>& finalizers) const;

  template <typename T>
  Status Write(T& obj, Verb verb) const {
    auto e = Lookup(typeid(T));
    if (!e) return std::unexpected(e.error());
    auto answer = WriteStored(**e, &obj, verb);
    if (!answer) return std::unexpected(answer.error());
    obj = *std::static_pointer_cast<const T>(*answer);
    return {};
  }

  std::shared_ptr<Api> api_;
  mutable std::mutex mu_;
  std::map<std::type_index, Entry> types_;
};

}  // namespace trelvix::kube::runtime
