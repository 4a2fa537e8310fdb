/*
 * Builds the Kubernetes discovery documents as JSON, from the list of resource types or, for the
 * version and API versions answers, from fixed values and the server address. No state is kept:
 * the type list is walked anew for each document, so its order decides the order of groups,
 * versions and resources. The group list and the single group share one entry builder, while a
 * resource list filters the types directly.
 */
#include "devserver/discovery.h"

#include <algorithm>

namespace trelvix::devserver {
namespace {

using nlohmann::json;

// Versions of a group in preference order: the first type's storage version first.
std::vector<std::string> GroupVersions(const std::vector<ResourceType>& types,
                                       const std::string& group) {
  std::vector<std::string> out;
  for (const auto& t : types) {
    if (t.group != group) continue;
    for (const auto& v : t.versions) {
      // The linear search keeps first-seen order, which a sorted set would lose: types with v1,
      // v1beta1 and then v1beta1, v2 give v1, v1beta1, v2.
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
  }
  return out;
}

// The group must have at least one version, because at(0) throws on an empty array.
json GroupDoc(const std::vector<ResourceType>& types, const std::string& group) {
  json versions = json::array();
  for (const auto& v : GroupVersions(types, group)) {
    versions.push_back({{"groupVersion", group + "/" + v}, {"version", v}});
  }
  return {{"name", group}, {"versions", versions}, {"preferredVersion", versions.at(0)}};
}

}  // namespace

json VersionInfo() {
  return {{"major", "1"},
          {"minor", "32"},
          {"gitVersion", "v1.32.0"},
          {"gitCommit", "0000000000000000000000000000000000000000"},
          {"gitTreeState", "clean"},
          {"buildDate", "2024-12-11T00:00:00Z"},
          {"goVersion", "go1.23.3"},
          {"compiler", "gc"},
          {"platform", "linux/amd64"}};
}

json ApiVersions(const std::string& server_address) {
  return {{"kind", "APIVersions"},
          {"versions", {"v1"}},
          {"serverAddressByClientCIDRs",
           {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", server_address}}}}};
}

json ApiGroupList(const std::vector<ResourceType>& types) {
  json groups = json::array();
  std::vector<std::string> seen;
  for (const auto& t : types) {
    // The core group has an empty name and no entry here; Kubernetes lists its versions in
    // APIVersions.
    if (t.group.empty() || std::find(seen.begin(), seen.end(), t.group) != seen.end()) continue;
    seen.push_back(t.group);
    // Takes in the versions of the group's later types too, so skipping those types above loses
    // nothing.
    groups.push_back(GroupDoc(types, t.group));
  }
  return {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", groups}};
}

std::optional<json> ApiGroup(const std::vector<ResourceType>& types, const std::string& group) {
  // Must come before GroupDoc, which cannot build an entry without versions.
  if (GroupVersions(types, group).empty() || group.empty()) return std::nullopt;
  json doc = GroupDoc(types, group);
  doc["kind"] = "APIGroup";
  doc["apiVersion"] = "v1";
  return doc;
}

std::optional<json> ApiResourceList(const std::vector<ResourceType>& types,
                                    const std::string& group, const std::string& version) {
  json resources = json::array();
  bool any = false;
  for (const auto& t : types) {
    if (t.group != group || !t.Serves(version)) continue;
    any = true;
    json r = {{"name", t.plural},
              {"singularName", t.singular},
              {"namespaced", t.namespaced},
              {"kind", t.kind},
              {"verbs", {"create", "delete", "get", "list", "patch", "update", "watch"}}};
    // Optional lists are left out when empty, not written as [].
    if (!t.short_names.empty()) r["shortNames"] = t.short_names;
    if (!t.categories.empty()) r["categories"] = t.categories;
    resources.push_back(r);
    if (t.status_subresource) {
      resources.push_back({{"name", t.plural + "/status"},
                           {"singularName", ""},
                           {"namespaced", t.namespaced},
                           {"kind", t.kind},
                           {"verbs", {"get", "patch", "update"}}});
    }
  }
  if (!any) return std::nullopt;
  // The core group's groupVersion has no slash: "v1", against "apps/v1" for group apps.
  return json{{"kind", "APIResourceList"},
              {"apiVersion", "v1"},
              {"groupVersion", group.empty() ? version : group + "/" + version},
              {"resources", resources}};
}

}  // namespace trelvix::devserver
