#include <fmt/format.h>

#include "devserver/api_status.h"
#include "devserver/json_body.h"
#include "devserver/object_meta.h"
#include "devserver/schema.h"
#include "devserver/store_internal.h"

// What a write must pass before it is stored.

namespace trelvix::devserver::store_internal {

using nlohmann::json;

Status CheckBody(const ResourceType& type, const std::string& ns, json& object) {
  if (!object.is_object())
    return std::unexpected(BadRequest("the request body must be a JSON object"));
  if (object.contains("kind") && object["kind"] != type.kind) {
    return std::unexpected(BadRequest(fmt::format(
        "the kind of the object ({}) does not match the kind of the resource ({})",
        object["kind"].is_string() ? object["kind"].get<std::string>() : object["kind"].dump(),
        type.kind)));
  }
  if (object.contains("apiVersion")) {
    const json& av = object["apiVersion"];
    bool ok = false;
    for (const auto& v : type.versions) ok = ok || av == type.ApiVersion(v);
    if (!ok) {
      return std::unexpected(BadRequest(fmt::format(
          "the API version in the data ({}) does not match the expected API version ({})",
          av.is_string() ? av.get<std::string>() : av.dump(), type.ApiVersion(type.versions[0]))));
    }
  }
  if (object.contains("metadata") && !object["metadata"].is_object()) {
    return std::unexpected(BadRequest("metadata must be an object"));
  }
  json& meta = Meta(object);
  if (type.namespaced) {
    std::string body_ns = MetaString(object, "namespace");
    if (!body_ns.empty() && body_ns != ns) {
      return std::unexpected(BadRequest(
          "the namespace of the provided object does not match the namespace sent on the request"));
    }
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  return {};
}

Status Admit(const ResourceType& type, const std::string& version, const std::string& name,
             json& object, const WriteOptions& write) {
  // The strict decoding errors in a real server's order: the decoder's, metadata's, the schema's.
  std::vector<std::string> strict;
  for (const auto& f : write.duplicate_fields)
    strict.push_back(fmt::format("duplicate field \"{}\"", f));
  std::vector<std::string> unknown;
  PruneObjectMeta(object, unknown);
  Admitted admitted;
  if (const Schema* schema = type.SchemaFor(version); schema != nullptr) {
    admitted = AdmitObject(*schema, object);
    unknown.insert(unknown.end(), admitted.unknown_fields.begin(), admitted.unknown_fields.end());
  }
  for (const auto& f : unknown) strict.push_back(fmt::format("unknown field \"{}\"", f));
  if (!strict.empty()) {
    if (write.field_validation == FieldValidation::kStrict) {
      std::string list;
      for (const auto& s : strict) list += (list.empty() ? "" : ", ") + s;
      return std::unexpected(
          BadRequest(fmt::format("{} in version \"{}\" cannot be handled as a {}: strict "
                                 "decoding error: {}",
                                 type.kind, version, type.kind, list)));
    }
    if (write.field_validation == FieldValidation::kWarn && write.warnings != nullptr) {
      write.warnings->insert(write.warnings->end(), strict.begin(), strict.end());
    }
  }
  if (!admitted.errors.empty())
    return std::unexpected(InvalidCauses(type.group, type.kind, name, admitted.errors));
  ToStoredNumbers(object);
  return {};
}

}  // namespace trelvix::devserver::store_internal
