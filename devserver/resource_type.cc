/*
 * Turns CustomResourceDefinition manifests into ResourceType values, which answer questions about
 * a resource's names, served versions and schemas. Control runs from LoadCrdFile, which reads a
 * whole file, through ParseCrds, which splits the text into single objects, to CrdToResourceType,
 * which checks one object and compiles its schemas. Failures come back as Result errors, and each
 * layer passes on the first one it meets, so a caller gets either the complete list or none of it.
 * The namespace type is built in code instead.
 */
#include "devserver/resource_type.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "devserver/yaml_json.h"

namespace trelvix::devserver {
namespace {

// A missing key and a value of another type both give "", so callers need only test for empty.
std::string StringAt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Entries that are not strings are dropped without an error, and a missing or non-array value
// gives an empty list.
std::vector<std::string> StringsAt(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The lambda takes unsigned char because tolower is undefined for negative char values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Plural "widgets" in group "example.com" gives "widgets.example.com"; the empty group adds no
// dot, so namespaces stay "namespaces".
std::string ResourceType::Resource() const {
  return group.empty() ? plural : fmt::format("{}.{}", plural, group);
}

std::string ResourceType::ApiVersion(std::string_view version) const {
  return group.empty() ? std::string(version) : fmt::format("{}/{}", group, version);
}

bool ResourceType::Serves(std::string_view version) const {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

// Null means the version has no compiled schema. The pointer is borrowed from the entry in
// `schemas`, so it must not outlive what that entry owns.
const Schema* ResourceType::SchemaFor(const std::string& version) const {
  auto it = schemas.find(version);
  return it == schemas.end() ? nullptr : it->second.get();
}

// Built by hand because CrdToResourceType refuses an empty group. It sets no schema, so
// SchemaFor("v1") gives null.
ResourceType NamespaceType() {
  return ResourceType{.group = "",
                      .versions = {"v1"},
                      .plural = "namespaces",
                      .singular = "namespace",
                      .kind = "Namespace",
                      .list_kind = "NamespaceList",
                      .short_names = {"ns"},
                      .namespaced = false,
                      .status_subresource = true};
}

Result<ResourceType> CrdToResourceType(const nlohmann::json& crd) {
  if (!crd.is_object()) return Fail("CustomResourceDefinition: not an object");
  std::string name = crd.contains("metadata") && crd["metadata"].is_object()
                         ? StringAt(crd["metadata"], "name")
                         : "";
  // Quotes the name as found, which may still be empty here: it is compared with plural and group
  // only at the end.
  auto fail = [&](std::string_view why) {
    return Failf("CustomResourceDefinition {:?}: {}", name, why);
  };
  if (StringAt(crd, "kind") != "CustomResourceDefinition") {
    return Failf("not a CustomResourceDefinition: kind {:?}", StringAt(crd, "kind"));
  }
  if (StringAt(crd, "apiVersion") != "apiextensions.k8s.io/v1") {
    return fail(
        fmt::format("apiVersion {:?} is not apiextensions.k8s.io/v1", StringAt(crd, "apiVersion")));
  }
  auto spec = crd.find("spec");
  if (spec == crd.end() || !spec->is_object()) return fail("spec missing");
  ResourceType t;
  t.group = StringAt(*spec, "group");
  if (t.group.empty()) return fail("spec.group missing");
  auto names = spec->find("names");
  if (names == spec->end() || !names->is_object()) return fail("spec.names missing");
  t.plural = StringAt(*names, "plural");
  t.kind = StringAt(*names, "kind");
  if (t.plural.empty() || t.kind.empty()) return fail("spec.names needs plural and kind");
  t.singular = StringAt(*names, "singular");
  // Defaults derive from the kind: "Widget" gives singular "widget" and list kind "WidgetList".
  if (t.singular.empty()) t.singular = Lower(t.kind);
  t.list_kind = StringAt(*names, "listKind");
  if (t.list_kind.empty()) t.list_kind = t.kind + "List";
  t.short_names = StringsAt(*names, "shortNames");
  t.categories = StringsAt(*names, "categories");
  std::string scope = StringAt(*spec, "scope");
  if (scope == "Namespaced") {
    t.namespaced = true;
  } else if (scope == "Cluster") {
    t.namespaced = false;
  } else {
    return fail(fmt::format("spec.scope {:?} is neither Namespaced nor Cluster", scope));
  }
  auto versions = spec->find("versions");
  if (versions == spec->end() || !versions->is_array() || versions->empty()) {
    return fail("spec.versions missing");
  }
  for (const auto& v : *versions) {
    if (!v.is_object()) return fail("spec.versions entry is not an object");
    std::string vname = StringAt(v, "name");
    if (vname.empty()) return fail("spec.versions entry without name");
    // Skipped before its schema is compiled, so a schema that would not compile fails the load
    // only if its version is served.
    if (!v.value("served", false)) continue;
    bool storage = v.value("storage", false);
    if (storage) {
      // A served storage version goes to the front and the others keep their order: v1alpha1, v1
      // (storage), v1beta1 become v1, v1alpha1, v1beta1.
      t.versions.insert(t.versions.begin(), vname);
    } else {
      t.versions.push_back(vname);
    }
    if (auto schema = v.find("schema"); schema != v.end() && schema->is_object() &&
                                         schema->contains("openAPIV3Schema")) {
      auto compiled = CompileSchema((*schema)["openAPIV3Schema"]);
      if (!compiled) {
        return fail(fmt::format("spec.versions[{}].schema.{}", vname, compiled.error().What()));
      }
      t.open_api_schemas[vname] = (*schema)["openAPIV3Schema"];
      t.schemas[vname] = *compiled;
    }
    auto sub = v.find("subresources");
    // The flag belongs to the whole type: one served version with a status subresource sets it for
    // all of them.
    if (sub != v.end() && sub->is_object() && sub->contains("status")) t.status_subresource = true;
  }
  if (t.versions.empty()) return fail("no served version");
  if (name.empty() || name != t.plural + "." + t.group) {
    return fail(fmt::format("metadata.name must be {}.{}", t.plural, t.group));
  }
  return t;
}

Result<std::vector<ResourceType>> ParseCrds(std::string_view text) {
  auto docs = YamlDocumentsToJson(text);
  if (!docs) return std::unexpected(docs.error());
  std::vector<nlohmann::json> items;
  for (auto& doc : *docs) {
    // The object test must come first, as value() throws on any other JSON type. Lists are opened
    // one level deep; a List inside a List is refused later for its kind.
    if (doc.is_object() && doc.value("kind", "") == "List" && doc.contains("items") &&
        doc["items"].is_array()) {
      for (auto& item : doc["items"]) items.push_back(item);
    } else {
      items.push_back(std::move(doc));
    }
  }
  if (items.empty()) return Fail("no CustomResourceDefinition found");
  std::vector<ResourceType> out;
  for (const auto& item : items) {
    auto t = CrdToResourceType(item);
    if (!t) return std::unexpected(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

Result<std::vector<ResourceType>> LoadCrdFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Failf("open {}: cannot read the file", path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto types = ParseCrds(ss.str());
  // Adds the path to parse errors, which know only the text; the open error above already names
  // it.
  if (!types) return std::unexpected(Error::Context(path, types.error()));
  return types;
}

}  // namespace trelvix::devserver
