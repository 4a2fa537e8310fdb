#include "platform/kube/runtime/client.h"

#include <fmt/format.h>

#include "platform/kube/api_errors.h"

namespace trelvix::kube::runtime {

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
  return &it->second;
}

Result<StoredObject> Client::GetStored(const Entry& e, const ObjectKey& key) const {
  if (e.informer != nullptr) {
    auto item = e.informer->store().Get(key);
    if (!item) return std::unexpected(NotFoundError(e.resource, key.Name));
    return item->object;
  }
  auto j = api_->Get(e.resource, key.Namespace, key.Name, {});
  if (!j) return std::unexpected(j.error());
  return e.decode(*j);
}

Result<StoredObject> Client::WriteStored(const Entry& e, const void* obj, Verb verb) const {
  auto body = e.encode(obj);
  if (!body) return std::unexpected(Error::Context("unable to encode object", body.error()));
  auto meta = MetaOf(*body);
  if (!meta && verb != Verb::kCreate) return std::unexpected(meta.error());
  std::string ns = meta ? meta->key.Namespace : std::string();
  if (!meta && body->is_object()) {
    if (auto md = body->find("metadata"); md != body->end() && md->is_object()) {
      if (auto n = md->find("namespace"); n != md->end() && n->is_string()) ns = n->get<std::string>();
    }
  }
  Result<nlohmann::json> answer = verb == Verb::kCreate ? api_->Create(e.resource, ns, *body, {})
                                                        : api_->Update(e.resource, ns, *body, verb == Verb::kUpdateStatus, {});
  if (!answer) return std::unexpected(answer.error());
  auto decoded = e.decode(*answer);
  if (!decoded) return std::unexpected(Error::Context("unable to decode the server's answer", decoded.error()));
  return decoded;
}

}  // namespace trelvix::kube::runtime
