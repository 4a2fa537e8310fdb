/*
 * Builds OpenAPI JSON from the served resource types. OpenApiV3Index maps each group-version to a
 * URL, and OpenApiV3Document builds the document of one group-version, adding a schema and the
 * post, put and patch operations of each matching type. GvPath gives both the same path spelling,
 * and operations point to schemas by the name SchemaName makes. The v2 document is fixed, with no
 * paths or definitions.
 */
#include "devserver/openapi.h"

#include <algorithm>

namespace trelvix::devserver {
namespace {

using nlohmann::json;

// An empty group is the core one: "api/v1", against "apis/apps/v1" for a named group.
std::string GvPath(const std::string& group, const std::string& version) {
  return group.empty() ? "api/" + version : "apis/" + group + "/" + version;
}

// "example.test" -> "test.example": the reversed-domain form of schema names.
std::string SchemaName(const ResourceType& t, const std::string& version) {
  if (t.group.empty()) return "io.k8s.api.core." + version + "." + t.kind;
  std::string reversed, g = t.group;
  // Takes the last label off `g` each time round: "a.example.test" yields test, then example, then
  // a, giving "test.example.a". With no dot left, `g` becomes empty and the loop ends.
  while (!g.empty()) {
    size_t dot = g.rfind('.');
    std::string part = dot == std::string::npos ? g : g.substr(dot + 1);
    g = dot == std::string::npos ? "" : g.substr(0, dot);
    reversed += (reversed.empty() ? "" : ".") + part;
  }
  return reversed + "." + version + "." + t.kind;
}

json QueryParam(const char* name) {
  return {{"name", name}, {"in", "query"}, {"schema", {{"type", "string"}, {"uniqueItems", true}}}};
}

json Operation(const ResourceType& t, const std::string& version, const char* action,
               const std::string& schema_ref) {
  json op = {{"operationId", std::string(action) + t.kind},
             {"parameters", json::array({QueryParam("dryRun"), QueryParam("fieldManager"),
                                         QueryParam("fieldValidation")})},
             {"responses",
              {{"200",
                {{"description", "OK"},
                 {"content", {{"application/json", {{"schema", {{"$ref", schema_ref}}}}}}}}}}},
             {"x-kubernetes-action", action},
             {"x-kubernetes-group-version-kind",
              {{"group", t.group}, {"version", version}, {"kind", t.kind}}}};
  json body_schema = {{"type", "object"}};
  // A patch body is not a whole object of the kind, so it gets a plain object schema under each
  // patch type; post and put refer to the kind's schema.
  if (std::string(action) == "patch") {
    op["requestBody"] = {{"content",
                          {{"application/json-patch+json", {{"schema", body_schema}}},
                           {"application/merge-patch+json", {{"schema", body_schema}}}}},
                         {"required", true}};
  } else {
    op["requestBody"] = {{"content", {{"application/json", {{"schema", {{"$ref", schema_ref}}}}}}},
                         {"required", true}};
  }
  return op;
}

}  // namespace

json OpenApiV3Index(const std::vector<ResourceType>& types) {
  json paths = json::object();
  for (const auto& t : types) {
    for (const auto& v : t.versions) {
      std::string p = GvPath(t.group, v);
      // Types that share a group-version write the same key and value, so it is listed once.
      paths[p] = {{"serverRelativeURL", "/openapi/v3/" + p + "?hash=0"}};
    }
  }
  return {{"paths", paths}};
}

std::optional<json> OpenApiV3Document(const std::vector<ResourceType>& types,
                                      const std::string& group, const std::string& version) {
  json paths = json::object(), schemas = json::object();
  bool any = false;
  for (const auto& t : types) {
    if (t.group != group || !t.Serves(version)) continue;
    any = true;
    std::string name = SchemaName(t, version);
    std::string ref = "#/components/schemas/" + name;
    // The CRD's own schema, so that kubectl explain lists its fields.
    auto own = t.open_api_schemas.find(version);
    // A copy, so the extension added below stays out of `types`. A type without a schema for this
    // version gets one that accepts any fields.
    json schema = own != t.open_api_schemas.end()
                      ? own->second
                      : json{{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}};
    // A list here, even for one kind, while Operation writes a single object under the same key.
    schema["x-kubernetes-group-version-kind"] =
        json::array({{{"group", t.group}, {"version", version}, {"kind", t.kind}}});
    schemas[name] = std::move(schema);
    std::string base =
        "/" + GvPath(group, version) + (t.namespaced ? "/namespaces/{namespace}/" : "/") + t.plural;
    paths[base] = {{"post", Operation(t, version, "post", ref)}};
    paths[base + "/{name}"] = {{"put", Operation(t, version, "put", ref)},
                               {"patch", Operation(t, version, "patch", ref)}};
  }
  // No type matched: nullopt rather than a document with empty paths.
  if (!any) return std::nullopt;
  return json{{"openapi", "3.0.0"},
              {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
              {"paths", paths},
              {"components", {{"schemas", schemas}}}};
}

json OpenApiV2Document() {
  return {{"swagger", "2.0"},
          {"info", {{"title", "Kubernetes"}, {"version", "v1.32.0"}}},
          {"paths", json::object()},
          {"definitions", json::object()}};
}

}  // namespace trelvix::devserver
