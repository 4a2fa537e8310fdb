/*
 * Carries out typed reads and writes on type-erased objects. The header's templates get an Entry
 * from Lookup, which supplies the resource, the codec functions and an optional informer. Reads
 * use the informer's store when there is one and otherwise fetch and decode; writes encode the
 * object, address it by its metadata and decode the server's reply. A write does not touch the
 * store, so a cached read right after it may still return the older object.
 */
#include "platform/kube/runtime/client.h"

#include <fmt/format.h>

#include "platform/json/writer.h"
#include "platform/kube/api_errors.h"

namespace trelvix::kube::runtime {

// Group apps and resource deployments give: deployments.apps "web" not found. The core group is
// empty, so only the plural is named.
Error NotFoundError(const ResourceInfo& resource, const std::string& name) {
  kube::StatusBody body;
  body.Status = std::string(kube::kStatusFailure);
  body.Reason = std::string(kube::reason::kNotFound);
  body.Code = 404;
  std::string gr = resource.gvr.Group.empty() ? resource.gvr.Resource
                                              : resource.gvr.Resource + "." + resource.gvr.Group;
  body.Message = fmt::format("{} \"{}\" not found", gr, name);
  kube::StatusDetails details;
  details.Name = name;
  details.Group = resource.gvr.Group;
  details.Kind = resource.gvr.Resource;
  body.Details = std::move(details);
  std::string text = body.Message;
  return Error::WithDetail(std::move(text), std::make_shared<kube::APIStatus>(std::move(body)));
}

Result<const Client::Entry*> Client::Lookup(std::type_index type) const {
  std::lock_guard lock(mu_);
  auto it = types_.find(type);
  if (it == types_.end()) return Failf("type {} is not registered with the client", type.name());
  // The pointer stays valid after the lock is released: map nodes do not move, and entries are not
  // removed or changed after Register.
  return &it->second;
}

Result<StoredObject> Client::GetStored(const Entry& e, const ObjectKey& key) const {
  if (e.informer != nullptr) {
    auto item = e.informer->store().Get(key);
    // A cache miss is final; the API is not asked, even if the object exists there.
    if (!item) return std::unexpected(NotFoundError(e.resource, key.Name));
    if (!item->object) {
      std::string text = fmt::format("{} {} does not decode: {}", e.resource.kind, key.String(), item->decode_error);
      return std::unexpected(Error::WithDetail(
          std::move(text), std::make_shared<UndecodableObject>(item->meta, item->decode_error)));
    }
    return item->object;
  }
  auto body = api_->Get(e.resource, key.Namespace, key.Name, {});
  if (!body) return std::unexpected(body.error());
  auto decoded = e.decode(*body);
  if (!decoded) {
    std::string reason = decoded.error().What();
    auto meta = MetaOf(*body);
    // Without readable metadata no UndecodableObject can be built, so the plain decode error goes
    // back.
    if (!meta) return std::unexpected(decoded.error());
    std::string text = fmt::format("{} {} does not decode: {}", e.resource.kind, key.String(), reason);
    return std::unexpected(
        Error::WithDetail(std::move(text), std::make_shared<UndecodableObject>(std::move(*meta), reason)));
  }
  return std::move(decoded->object);
}

Result<ObjectMeta> Client::MetaOfObject(const Entry& e, const void* obj) const {
  if (e.meta) return e.meta(obj);
  auto body = e.encode(obj);
  if (!body) return std::unexpected(Error::Context("unable to encode object", body.error()));
  return MetadataOf(*body);
}

Result<StoredObject> Client::WriteStored(const Entry& e, const void* obj, Verb verb) const {
  auto body = e.encode(obj);
  if (!body) return std::unexpected(Error::Context("unable to encode object", body.error()));
  Result<ObjectMeta> meta = e.meta ? Result<ObjectMeta>(e.meta(obj)) : MetadataOf(*body);
  // A create may leave the metadata to the server.
  if (!meta && verb == Verb::kCreate) meta = ObjectMeta{};
  if (!meta) return std::unexpected(meta.error());
  // Updates need the name to address the object; a create may lack one.
  if (verb != Verb::kCreate && meta->key.Name.empty()) return Fail("object has no metadata.name");
  Result<std::string> answer =
      verb == Verb::kCreate
          ? api_->Create(e.resource, meta->key.Namespace, *body, {})
          : api_->Update(e.resource, meta->key.Namespace, meta->key.Name, *body, verb == Verb::kUpdateStatus, {});
  if (!answer) return std::unexpected(answer.error());
  auto decoded = e.decode(*answer);
  // The server has already accepted the write here, so this error does not mean that nothing
  // changed.
  if (!decoded) return std::unexpected(Error::Context("unable to decode the server's answer", decoded.error()));
  return std::move(decoded->object);
}

Status Client::PatchFinalizers(const Entry& e, const ObjectMeta& meta,
                               const std::vector<std::string>& finalizers) const {
  // Finalizer a at version 7 gives {"metadata":{"finalizers":["a"],"resourceVersion":"7"}}. A
  // merge patch replaces arrays whole, so the list must be complete, and an empty one clears it.
  std::string patch = R"({"metadata":{"finalizers":[)";
  for (size_t i = 0; i < finalizers.size(); ++i) {
    if (i > 0) patch += ',';
    json::AppendString(patch, finalizers[i]);
  }
  patch += "]";
  // With a version the server refuses the patch if the object has changed since; without one the
  // patch is unconditional.
  if (!meta.resource_version.empty()) {
    patch += R"(,"resourceVersion":)";
    json::AppendString(patch, meta.resource_version);
  }
  patch += "}}";
  auto answer = api_->Patch(e.resource, meta.key.Namespace, meta.key.Name, patch, {});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace trelvix::kube::runtime
