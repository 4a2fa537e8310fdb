/*
 * Ties the life of a namespace to the objects in it. Creating a namespaced object goes through
 * EnsureNamespaceLocked, which refuses a terminating namespace and either refuses or creates a
 * missing one. Deletion has two stages: the namespace is marked and its contents deleted, then
 * FinishNamespaceLocked removes it once nothing is left, which may be much later. These methods
 * run under the lock their caller holds.
 */
#include <fmt/format.h>

#include "devserver/api_status.h"
#include "devserver/object_meta.h"
#include "devserver/store.h"
#include "devserver/store_internal.h"

// Namespaces: objects need one, and deleting one deletes what is in it.

namespace trelvix::devserver {

using nlohmann::json;
using namespace store_internal;

Status Store::EnsureNamespaceLocked(const std::string& ns, bool dry_run) {
  TypeEntry* nss = Entry(NamespaceType());
  auto it = nss->objects.find({"", ns});
  if (it != nss->objects.end()) {
    if (!Deleting(it->second)) return {};
    return std::unexpected(MakeApiError(
        {.code = 403,
         .reason = "Forbidden",
         .message = fmt::format(
             "unable to create new content in namespace {} because it is being terminated", ns),
         .details = {{"name", ns}, {"kind", "namespaces"}}}));
  }
  if (!options_.implicit_namespaces) return std::unexpected(NotFound("", "namespaces", ns));
  // A dry run passes as if the namespace had been made, but leaves none behind.
  if (dry_run) return {};
  auto created = CreateLocked(*nss, "v1", "", json{{"metadata", {{"name", ns}}}}, {});
  if (!created) return std::unexpected(created.error());
  return {};
}

Result<json> Store::DeleteNamespaceLocked(const std::string& name, bool dry_run) {
  if (name == "default" || name == "kube-system" || name == "kube-public") {
    return std::unexpected(MakeApiError(
        {.code = 403,
         .reason = "Forbidden",
         .message =
             fmt::format("namespaces \"{}\" is forbidden: this namespace may not be deleted", name),
         .details = {{"name", name}, {"kind", "namespaces"}}}));
  }
  TypeEntry& nss = *Entry(NamespaceType());
  // `at` throws for a missing key, so the caller must have found the namespace first, as Delete
  // does.
  json& ns_object = nss.objects.at({"", name});
  if (dry_run) {
    json shown = ns_object;
    if (!Deleting(shown)) {
      Meta(shown)["deletionTimestamp"] = NowRfc3339();
      shown["status"] = {{"phase", "Terminating"}};
    }
    return shown;
  }
  if (!Deleting(ns_object)) {
    json previous = ns_object;
    Meta(ns_object)["deletionTimestamp"] = NowRfc3339();
    ns_object["status"] = {{"phase", "Terminating"}};
    Meta(ns_object)["resourceVersion"] = std::to_string(NextVersionLocked());
    RecordLocked("MODIFIED", nss, "", ns_object, std::move(previous));
  }
  // Copied now, because the steps below may erase the object that `ns_object` refers to.
  json answer = ns_object;
  // Everything in it goes the way of a delete: objects with finalizers stay until those are
  // removed, and the namespace goes with its last object.
  for (auto& [id, entry] : types_) {
    if (!entry.type.namespaced) continue;
    // The names are gathered first, since DeleteLocked erases from the map walked here.
    std::vector<std::string> names;
    for (const auto& [key, object] : entry.objects) {
      if (key.first == name) names.push_back(key.second);
    }
    for (const auto& n : names) DeleteLocked(entry, name, n);
  }
  // Needed for a namespace that was already empty. Otherwise the last DeleteLocked may have
  // removed it, and this call finds nothing.
  FinishNamespaceLocked(name);
  return answer;
}

void Store::FinishNamespaceLocked(const std::string& ns) {
  TypeEntry& nss = *Entry(NamespaceType());
  auto it = nss.objects.find({"", ns});
  if (it == nss.objects.end() || !Deleting(it->second) || !Finalizers(it->second).empty()) return;
  for (const auto& [id, entry] : types_) {
    if (!entry.type.namespaced) continue;
    // Keys sort by namespace first, so one lookup lands on the first object of `ns`, if there is
    // one.
    auto first = entry.objects.lower_bound({ns, ""});
    if (first != entry.objects.end() && first->first.first == ns) return;
  }
  json previous = std::move(it->second);
  nss.objects.erase(it);
  json gone = previous;
  Meta(gone)["resourceVersion"] = std::to_string(NextVersionLocked());
  RecordLocked("DELETED", nss, "", gone, std::move(previous));
}

}  // namespace trelvix::devserver
