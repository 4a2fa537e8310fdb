/*
 * Carries out reads and writes of one object under a single hold of the lock. Objects are stored
 * in their type's first version, and the public methods convert the answer to the requested one.
 * Both forms of Patch meet in PatchWith, which changes a copy and sends it through UpdateLocked,
 * so a patch passes the checks of an update with a few exceptions. A write that goes through takes
 * a new version, changes the map and records an event together, which keeps the history in step
 * with the objects. Dry runs return before that.
 */
#include <fmt/format.h>

#include <algorithm>

#include "devserver/api_status.h"
#include "devserver/json_patch.h"
#include "devserver/object_meta.h"
#include "devserver/store.h"
#include "devserver/store_internal.h"

// Requests on one object: create, get, update, patch and delete.

namespace trelvix::devserver {
namespace {

using nlohmann::json;
using namespace store_internal;

// Whether the objects are the same without metadata, and without status when a status
// subresource keeps it apart: what a generation counts changes of. Compared in place, as
// copying every object twice per update cost a quarter of the server's time.
bool SameSpec(const json& a, const json& b, bool status_counts) {
  // Values that are not objects have no members to leave out, so they are compared whole.
  if (!a.is_object() || !b.is_object()) return a == b;
  auto counted = [status_counts](const std::string& key) {
    return key != "metadata" && (status_counts || key != "status");
  };
  // nlohmann::json iterates members in key order, so two iterators can walk side by side, each
  // passing over its own uncounted keys. With status left out, {metadata, spec} and {metadata,
  // spec, status} match if their specs do.
  auto ia = a.begin(), ib = b.begin();
  while (true) {
    while (ia != a.end() && !counted(ia.key())) ++ia;
    while (ib != b.end() && !counted(ib.key())) ++ib;
    // The same only if both ran out together; otherwise one side has a counted member more.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia.key() != ib.key() || *ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

// The answer to a delete that removed a custom object at once.
json DeletedStatus(const ResourceType& type, const json& object) {
  json details = {{"name", MetaString(object, "name")}};
  // Types of the core group have an empty group, which is left out of the answer.
  if (!type.group.empty()) details["group"] = type.group;
  details["kind"] = type.plural;  // the resource, as the real server puts it
  details["uid"] = MetaString(object, "uid");
  return {{"kind", "Status"},
          {"apiVersion", "v1"},
          {"metadata", json::object()},
          {"status", "Success"},
          {"details", std::move(details)}};
}

// Sets the deletion mark on an object that finalizers keep; the start of its deletion is
// a change its generation counts.
void MarkDeleting(json& object) {
  json& meta = Meta(object);
  int64_t generation = meta.value("generation", int64_t{0});
  // An object without a generation is not given one here; a generation of 1 becomes 2.
  if (generation > 0) meta["generation"] = generation + 1;
  meta["deletionTimestamp"] = NowRfc3339();
  meta["deletionGracePeriodSeconds"] = 0;
}

}  // namespace

Result<json> Store::Create(const ResourceType& type, const std::string& version,
                           const std::string& ns, json object, const WriteOptions& write) {
  std::lock_guard lock(mu_);
  TypeEntry* entry = Entry(type);
  if (entry == nullptr) return std::unexpected(PathNotFound());
  auto created = CreateLocked(*entry, version, ns, std::move(object), write);
  if (!created) return created;
  return WithVersion(std::move(*created), type, version);
}

Result<json> Store::CreateLocked(TypeEntry& entry, const std::string& version,
                                 const std::string& ns, json object, const WriteOptions& write) {
  const ResourceType& type = entry.type;
  // Comes before Meta, as the body may not even be a JSON object.
  if (auto ok = CheckBody(type, version, ns, object, write.body, /*sent=*/true); !ok)
    return std::unexpected(ok.error());
  // Members added to `object` below do not move this reference, since nlohmann::json keeps them in
  // a std::map.
  json& meta = Meta(object);
  std::string name = MetaString(object, "name");
  // The prefix counts only when no name was sent. The lock is held throughout, so a suffix found
  // free here is still free when the object is stored.
  if (std::string prefix = MetaString(object, "generateName"); name.empty() && !prefix.empty()) {
    do {
      name = prefix + RandomSuffix(5);
    } while (entry.objects.contains({ns, name}));
    meta["name"] = name;
  }
  if (auto ok = CheckKind(type, object, name); !ok) return std::unexpected(ok.error());
  if (name.empty()) {
    return std::unexpected(Invalid(type.group, type.kind, "", "metadata.name", "FieldValueRequired",
                                   "Required value: name or generateName is required"));
  }
  bool is_namespace = TypeId(type) == TypeId(NamespaceType());
  // A namespace's name has to be a single DNS label, while other names may be several joined by
  // dots.
  std::string bad = is_namespace ? CheckDnsLabel(name) : CheckDnsSubdomain(name);
  if (!bad.empty()) {
    return std::unexpected(Invalid(type.group, type.kind, name, "metadata.name",
                                   "FieldValueInvalid",
                                   fmt::format("Invalid value: \"{}\": {}", name, bad)));
  }
  // Comes before the namespace check, so an object refused here does not bring an implicit
  // namespace into being.
  if (auto ok = Admit(type, version, name, object, write); !ok) return std::unexpected(ok.error());
  if (type.namespaced) {
    if (auto ok = EnsureNamespaceLocked(ns, write.dry_run); !ok) return std::unexpected(ok.error());
  }
  if (entry.objects.contains({ns, name})) {
    return std::unexpected(AlreadyExists(type.group, type.plural, name));
  }
  // The stored form is the first version's, whichever version the request used, so later
  // comparisons are between like objects.
  object["apiVersion"] = type.ApiVersion(type.versions[0]);
  object["kind"] = type.kind;
  // A deletion mark sent by the client would make the new object count as being deleted.
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  meta["uid"] = NewUid();
  meta["creationTimestamp"] = NowRfc3339();
  meta["generation"] = 1;
  if (is_namespace) {
    object["status"] = {{"phase", "Active"}};
  } else if (type.status_subresource) {
    // With a status subresource, status can be set only through it, so what came with the create
    // is dropped.
    object.erase("status");
  }
  if (write.dry_run) {
    meta.erase("resourceVersion");  // as from a real server: none was used
    return object;
  }
  if (auto ok = CheckStoredSize(type, ns, name, object); !ok) return std::unexpected(ok.error());
  meta["resourceVersion"] = std::to_string(NextVersionLocked());
  entry.objects[{ns, name}] = object;
  // ADDED carries no previous state, and lists of an earlier version take that as the object not
  // existing yet.
  RecordLocked("ADDED", entry, ns, object, nullptr);
  return object;
}

Result<json> Store::Get(const ResourceType& type, const std::string& version, const std::string& ns,
                        const std::string& name, const GetOptions& options) const {
  std::unique_lock lock(mu_);
  const TypeEntry* entry = Entry(type);
  if (entry == nullptr) return std::unexpected(PathNotFound());
  if (!options.resource_version.empty() && options.resource_version != "0") {
    uint64_t want = 0;
    if (!ParseVersion(options.resource_version, want)) {
      return std::unexpected(
          BadRequest(fmt::format("invalid resource version: {:?}", options.resource_version)));
    }
    if (auto ok = WaitForVersionLocked(lock, want, options.fresh_wait, {}); !ok)
      return std::unexpected(ok.error());
  }
  // Looked up after the wait, so that it finds what the awaited version left.
  auto it = entry->objects.find({ns, name});
  if (it == entry->objects.end()) return std::unexpected(NotFound(type.group, type.plural, name));
  return WithVersion(it->second, type, version);
}

Result<json> Store::Update(const ResourceType& type, const std::string& version,
                           const std::string& ns, const std::string& name, json object,
                           bool status_only, const WriteOptions& write) {
  std::lock_guard lock(mu_);
  TypeEntry* entry = Entry(type);
  if (entry == nullptr) return std::unexpected(PathNotFound());
  auto updated = UpdateLocked(*entry, version, ns, name, std::move(object), status_only, write);
  if (!updated) return updated;
  return WithVersion(std::move(*updated), type, version);
}

Result<json> Store::UpdateLocked(TypeEntry& entry, const std::string& version,
                                 const std::string& ns, const std::string& name, json object,
                                 bool status_only, const WriteOptions& write, bool from_patch) {
  const ResourceType& type = entry.type;
  auto it = entry.objects.find({ns, name});
  if (it == entry.objects.end()) return std::unexpected(NotFound(type.group, type.plural, name));
  // A patched object was put together here from the stored one, so there is no sent text for
  // messages to quote.
  if (auto ok = CheckBody(type, version, ns, object, from_patch ? "" : write.body, !from_patch);
      !ok)
    return std::unexpected(ok.error());
  std::string body_name = MetaString(object, "name");
  if (body_name != name) {
    return std::unexpected(BadRequest(fmt::format(
        "the name of the object ({}) does not match the name on the URL ({})", body_name, name)));
  }
  // Refers into the map, so it may be read only until the stored object is moved from further
  // down.
  const json& old = it->second;
  std::string want = MetaString(object, "resourceVersion");
  // A patch needs no version: its document starts from the stored object, and the lock is held
  // from that read to the write.
  if (want.empty() && !from_patch && IsCustom(type)) {
    // The real server names the resource here, not the kind, unlike its other 422s.
    return std::unexpected(Invalid(type.group, type.plural, name, "metadata.resourceVersion",
                                   "FieldValueInvalid",
                                   "Invalid value: 0x0: must be specified for an update"));
  }
  // Two clients that read the same version cannot both write it: the second gets a conflict. A
  // patch gets here only by setting a different version itself.
  if (!want.empty() && want != MetaString(old, "resourceVersion")) {
    return std::unexpected(ModifiedConflict(type.group, type.plural, name));
  }
  if (auto ok = CheckKind(type, object, name); !ok) return std::unexpected(ok.error());

  json next;
  if (status_only) {
    // A status write starts from the stored object and takes over the status alone, so changes
    // sent to spec or metadata have no effect.
    next = old;
    if (object.contains("status")) {
      next["status"] = object["status"];
    } else {
      next.erase("status");
    }
  } else {
    next = std::move(object);
    // The reverse of a status write: the status sent is replaced by the stored one, or removed if
    // none is stored.
    if (type.status_subresource) {
      if (old.contains("status")) {
        next["status"] = old["status"];
      } else {
        next.erase("status");
      }
    }
    json& meta = Meta(next);
    const json& old_meta = old["metadata"];
    // These belong to the server. They are restored from the stored object, or removed if it lacks
    // them, so a client can neither forge a uid nor set or lift a deletion mark.
    for (const char* kept : {"name", "namespace", "uid", "creationTimestamp", "deletionTimestamp",
                             "deletionGracePeriodSeconds", "generation"}) {
      if (old_meta.contains(kept)) {
        meta[kept] = old_meta[kept];
      } else {
        meta.erase(kept);
      }
    }
    // During deletion, finalizers may be removed but not added. From {a, b} to {a, b, c}, `added`
    // holds c and the update is refused.
    if (Deleting(old)) {
      std::vector<std::string> before = Finalizers(old), added;
      for (const auto& f : Finalizers(next)) {
        if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
      }
      if (!added.empty()) {
        std::string list;
        // Dumping the name as JSON puts it in quotes, giving []string{"example.test/c"} in the
        // message.
        for (const auto& f : added) list += (list.empty() ? "" : ", ") + json(f).dump();
        return std::unexpected(
            Invalid(type.group, type.kind, name, "metadata.finalizers", "FieldValueForbidden",
                    fmt::format("Forbidden: no new finalizers can be added if the object is being "
                                "deleted, found new finalizers []string{{{}}}",
                                list)));
      }
    }
  }
  if (auto ok = Admit(type, version, name, next, write, from_patch); !ok)
    return std::unexpected(ok.error());
  next["apiVersion"] = type.ApiVersion(type.versions[0]);
  next["kind"] = type.kind;
  json& meta = Meta(next);
  // Put back before the comparison below, so that a missing version in the body does not count as
  // a change.
  meta["resourceVersion"] = old["metadata"]["resourceVersion"];
  // Without a status subresource the status is part of what counts, so changing it raises the
  // generation too.
  if (!SameSpec(next, old, !type.status_subresource)) {
    meta["generation"] = old["metadata"].value("generation", int64_t{0}) + 1;
  }
  if (next == old) return next;    // nothing changed: no new version, no event
  if (write.dry_run) return next;  // the stored version, as nothing was written
  if (auto ok = CheckStoredSize(type, ns, name, next); !ok) return std::unexpected(ok.error());

  meta["resourceVersion"] = std::to_string(NextVersionLocked());
  // Taking the last finalizer off a marked object completes its deletion, so this update ends in a
  // DELETED event.
  if (Deleting(next) && Finalizers(next).empty()) {
    json previous = std::move(it->second);
    entry.objects.erase(it);
    RecordLocked("DELETED", entry, ns, next, std::move(previous));
    // The namespace may have been waiting for just this object. Its own event is recorded after
    // the object's.
    if (type.namespaced) FinishNamespaceLocked(ns);
    return next;
  }
  json previous = std::move(it->second);
  it->second = next;
  RecordLocked("MODIFIED", entry, ns, next, std::move(previous));
  return next;
}

Result<json> Store::Patch(const ResourceType& type, const std::string& version,
                          const std::string& ns, const std::string& name, PatchType patch_type,
                          const json& patch, bool status_only, const WriteOptions& write) {
  if (patch_type == PatchType::kJson)
    return Patch(type, version, ns, name, JsonPatch::Of(patch), status_only, write);
  auto merge = [&](json& doc) -> Status {
    // A merge patch of another JSON type would replace the whole document instead of changing
    // members.
    if (!patch.is_object())
      return std::unexpected(BadRequest("a merge patch must be a JSON object"));
    // A null removes a member: {"a": null, "c": "3"} applied to {"a": "1", "b": "2"} leaves b and
    // c.
    doc.merge_patch(patch);
    return {};
  };
  return PatchWith(type, version, ns, name, merge, status_only, write);
}

Result<json> Store::Patch(const ResourceType& type, const std::string& version,
                          const std::string& ns, const std::string& name, const JsonPatch& patch,
                          bool status_only, const WriteOptions& write) {
  WriteOptions with = write;
  // The errors found while reading the patch are put ahead of those the caller already had.
  with.strict_errors.insert(with.strict_errors.begin(), patch.strict_errors().begin(),
                            patch.strict_errors().end());
  return PatchWith(
      type, version, ns, name, [&](json& doc) { return patch.Apply(doc); }, status_only, with);
}

Result<json> Store::PatchWith(const ResourceType& type, const std::string& version,
                              const std::string& ns, const std::string& name,
                              const std::function<Status(json&)>& apply, bool status_only,
                              const WriteOptions& write) {
  std::lock_guard lock(mu_);
  TypeEntry* entry = Entry(type);
  if (entry == nullptr) return std::unexpected(PathNotFound());
  auto it = entry->objects.find({ns, name});
  if (it == entry->objects.end()) return std::unexpected(NotFound(type.group, type.plural, name));
  // A copy, so a patch that fails halfway leaves the stored object as it was.
  json doc = it->second;
  if (auto ok = apply(doc); !ok) return std::unexpected(ok.error());
  // A JSON patch can replace the root with any value, so the result is checked again.
  if (!doc.is_object())
    return std::unexpected(BadRequest("the patched object is not a JSON object"));
  auto updated = UpdateLocked(*entry, version, ns, name, std::move(doc), status_only, write,
                              /*from_patch=*/true);
  if (!updated) return updated;
  return WithVersion(std::move(*updated), type, version);
}

Result<json> Store::Delete(const ResourceType& type, const std::string& version,
                           const std::string& ns, const std::string& name, const json& options,
                           const WriteOptions& write) {
  std::lock_guard lock(mu_);
  TypeEntry* entry = Entry(type);
  if (entry == nullptr) return std::unexpected(PathNotFound());
  auto it = entry->objects.find({ns, name});
  if (it == entry->objects.end()) return std::unexpected(NotFound(type.group, type.plural, name));
  json& object = it->second;
  if (options.is_object() && options.contains("preconditions") &&
      options["preconditions"].is_object()) {
    const json& pre = options["preconditions"];
    for (const auto& [key, label] :
         {std::pair{"uid", "UID"}, std::pair{"resourceVersion", "ResourceVersion"}}) {
      // Preconditions that are absent or not strings are passed over.
      if (!pre.contains(key) || !pre[key].is_string()) continue;
      std::string want = pre[key].get<std::string>(), have = MetaString(object, key);
      if (want != have) {
        return std::unexpected(Conflict(
            type.group, type.plural, name,
            fmt::format("Precondition failed: {} in precondition: {}, {} in object meta: {}", label,
                        want, label, have)));
      }
    }
  }
  // A namespace takes its contents along, so it has a path of its own.
  if (TypeId(type) == TypeId(NamespaceType())) {
    auto r = DeleteNamespaceLocked(name, write.dry_run);
    if (!r) return r;
    return WithVersion(std::move(*r), type, version);
  }
  bool removed = false;
  json answer = DeleteLocked(*entry, ns, name, write.dry_run, &removed);
  // An object that finalizers keep is answered with itself, marked; a custom one that went at once
  // is answered with a Status.
  if (removed && IsCustom(type)) return DeletedStatus(type, answer);
  return WithVersion(std::move(answer), type, version);
}

json Store::DeleteLocked(TypeEntry& entry, const std::string& ns, const std::string& name,
                         bool dry_run, bool* removed) {
  // The result is used unchecked: callers must have found the object under the same lock.
  auto it = entry.objects.find({ns, name});
  json& object = it->second;
  bool stays = !Finalizers(object).empty();
  // Set for a dry run too, so its answer has the form the real delete would give.
  if (removed != nullptr) *removed = !stays;
  if (dry_run) {
    json shown = object;
    if (stays && !Deleting(object)) MarkDeleting(shown);
    return shown;
  }
  if (stays) {
    // Deleting a marked object again uses no version and records no event.
    if (Deleting(object)) return object;
    json previous = object;
    MarkDeleting(object);
    Meta(object)["resourceVersion"] = std::to_string(NextVersionLocked());
    RecordLocked("MODIFIED", entry, ns, object, std::move(previous));
    return object;
  }
  json previous = std::move(object);
  entry.objects.erase(it);
  json gone = previous;
  // The final object carries the version of the deletion, while `previous` keeps the version it
  // was last stored with.
  Meta(gone)["resourceVersion"] = std::to_string(NextVersionLocked());
  RecordLocked("DELETED", entry, ns, gone, std::move(previous));
  if (entry.type.namespaced) FinishNamespaceLocked(ns);
  return gone;
}

}  // namespace trelvix::devserver
