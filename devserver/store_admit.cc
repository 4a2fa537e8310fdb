#include <fmt/format.h>

#include "devserver/api_status.h"
#include "devserver/go_json.h"
#include "devserver/json_body.h"
#include "devserver/object_meta.h"
#include "devserver/schema.h"
#include "devserver/store_internal.h"

// What a write must pass before it is stored.

namespace trelvix::devserver::store_internal {

using nlohmann::json;

namespace {

// The JSON type a Go decoder names when a value cannot go into a string.
const char* GoJsonType(const json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

// The start of a body as a real server's decode errors quote it.
std::string Summary(std::string_view body) {
  constexpr size_t kMax = 30;
  if (body.empty()) return "<empty>";
  std::string_view head = body.substr(0, kMax);
  std::string out;
  if (body[0] == '{') {
    out = head;
  } else {
    for (unsigned char c : head) out += fmt::format("{:02x}", c);
  }
  if (body.size() > kMax) out += " ...";
  return out;
}

// The group and version of an apiVersion, split as a real server splits it; false for more
// than one slash.
bool SplitApiVersion(const std::string& text, std::string& group, std::string& version) {
  group.clear();
  version.clear();
  if (text.empty() || text == "/") return true;
  size_t slash = text.find('/');
  if (slash == std::string::npos) {
    version = text;
    return true;
  }
  if (text.find('/', slash + 1) != std::string::npos) return false;
  group = text.substr(0, slash);
  version = text.substr(slash + 1);
  return true;
}

// The type fields of a custom object's create or update body, as a real server's decoder
// and then its create and update handlers check them: a value that is not a string or an
// apiVersion with two slashes fails the decoder, a missing kind fails it after, and the
// version must be one the resource serves in its group.
Status CheckSentTypeMeta(const ResourceType& type, const std::string& version, const json& object,
                         std::string_view body) {
  // Written out only for a refusal: a write that passes must not pay for it.
  auto sent = [&] { return body.empty() ? DumpJson(object) : std::string(body); };
  auto unrecognized = [&](const std::string& why) {
    return std::unexpected(
        BadRequest(fmt::format("the object provided is unrecognized (must be of type {}): {} ({})",
                               type.kind, why, Summary(sent()))));
  };
  std::string fields[2];  // apiVersion, kind; null reads as missing
  const char* names[2] = {"apiVersion", "kind"};
  for (int i = 0; i < 2; ++i) {
    auto it = object.find(names[i]);
    if (it == object.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return unrecognized(fmt::format(
          "couldn't get version/kind; json parse error: json: cannot unmarshal {} into Go "
          "struct field .{} of type string",
          GoJsonType(*it), names[i]));
    }
    fields[i] = it->get<std::string>();
  }
  std::string group, sent_version;
  if (!SplitApiVersion(fields[0], group, sent_version))
    return unrecognized("unexpected GroupVersion string: " + fields[0]);
  if (fields[1].empty()) {
    // The decoder names the version it would have read the body in.
    std::string in = sent_version;
    if (in.empty() && (group.empty() || group == type.group)) in = version;
    return std::unexpected(BadRequest(fmt::format(
        "{} in version \"{}\" cannot be handled as a {}: Object 'Kind' is missing in '{}'",
        type.kind, in, type.kind, sent())));
  }
  if (group != type.group || !type.Serves(sent_version)) {
    return std::unexpected(BadRequest(fmt::format(
        "the API version in the data ({}) does not match the expected API version ({})",
        group.empty() ? sent_version : group + "/" + sent_version, type.ApiVersion(version))));
  }
  return {};
}

}  // namespace

Status CheckBody(const ResourceType& type, const std::string& version, const std::string& ns,
                 json& object, std::string_view body, bool sent) {
  if (!object.is_object())
    return std::unexpected(BadRequest("the request body must be a JSON object"));
  if (IsCustom(type) && sent) {
    if (auto ok = CheckSentTypeMeta(type, version, object, body); !ok) return ok;
  } else {
    // Built-in types are decoded into their own type, which defaults what is missing; a
    // patched object has the stored one's type fields unless the patch changed them.
    if (!IsCustom(type) && object.contains("kind") && object["kind"] != type.kind) {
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
            av.is_string() ? av.get<std::string>() : av.dump(), type.ApiVersion(version))));
      }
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

Status CheckKind(const ResourceType& type, const json& object, const std::string& name) {
  if (!IsCustom(type)) return {};
  auto it = object.find("kind");
  if (it == object.end() || *it == type.kind) return {};
  std::string kind = it->is_string() ? it->get<std::string>() : DumpJson(*it);
  // Named after the kind the object gives, as by the real server.
  return std::unexpected(InvalidCauses(
      type.group, kind, name,
      {{.reason = "FieldValueInvalid",
        .field = "kind",
        .message = fmt::format("Invalid value: {}: must be {}", DumpJson(*it), type.kind)}}));
}

Status CheckStoredSize(const ResourceType& type, const std::string& ns, const std::string& name,
                       const json& object) {
  if (!IsCustom(type)) return {};  // namespaces are small, and stored otherwise
  // The request etcd measures carries the key with the value; the value is the JSON
  // encoding with its newline.
  size_t key = std::string_view("/registry/").size() + type.group.size() + 1 + type.plural.size() +
               1 + (ns.empty() ? 0 : ns.size() + 1) + name.size();
  size_t value = GoJsonSize(object) + 1;
  // Stored without its resourceVersion, which etcd's revision gives.
  if (auto meta = object.find("metadata"); meta != object.end() && meta->is_object()) {
    if (auto rv = meta->find("resourceVersion"); rv != meta->end())
      value -= GoJsonStringSize("resourceVersion") + 1 + GoJsonSize(*rv) + (meta->size() > 1);
  }
  if (key + value <= kStorageRequestLimit) return {};
  return std::unexpected(
      MakeApiError({.code = 500, .message = "etcdserver: request is too large"}));
}

Status Admit(const ResourceType& type, const std::string& version, const std::string& name,
             json& object, const WriteOptions& write, bool from_patch) {
  // The strict decoding errors in a real server's order: the patch's, the decoder's,
  // metadata's, the schema's.
  std::vector<std::string> strict = write.strict_errors;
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
      if (from_patch) return std::unexpected(BadRequest("strict decoding error: " + list));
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
