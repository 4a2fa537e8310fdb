#include "devserver/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "devserver/api_status.h"
#include "devserver/json_body.h"
#include "devserver/json_patch.h"
#include "devserver/object_meta.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;

// Whether the objects are the same without metadata, and without status when a status
// subresource keeps it apart: what a generation counts changes of. Compared in place, as
// copying every object twice per update cost a quarter of the server's time.
bool SameSpec(const json& a, const json& b, bool status_counts) {
  if (!a.is_object() || !b.is_object()) return a == b;
  auto counted = [status_counts](const std::string& key) {
    return key != "metadata" && (status_counts || key != "status");
  };
  auto ia = a.begin(), ib = b.begin();
  while (true) {
    while (ia != a.end() && !counted(ia.key())) ++ia;
    while (ib != b.end() && !counted(ib.key())) ++ib;
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia.key() != ib.key() || *ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

json WithVersion(json object, const ResourceType& type, const std::string& version) {
  object["apiVersion"] = type.ApiVersion(version);
  object["kind"] = type.kind;
  return object;
}

bool Deleting(const json& object) { return !MetaString(object, "deletionTimestamp").empty(); }

std::vector<std::string> Finalizers(const json& object) {
  std::vector<std::string> out;
  if (!object.contains("metadata")) return out;
  auto f = object["metadata"].find("finalizers");
  if (f == object["metadata"].end() || !f->is_array()) return out;
  for (const auto& v : *f) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool ParseVersion(const std::string& text, uint64_t& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Custom resources are every type outside the core group; their registry refuses
// unconditional updates and answers an immediate delete with a Status.
bool IsCustom(const ResourceType& type) { return !type.group.empty(); }

// The answer to a delete that removed a custom object at once.
json DeletedStatus(const ResourceType& type, const json& object) {
  json details = {{"name", MetaString(object, "name")}};
  if (!type.group.empty()) details["group"] = type.group;
  details["kind"] = type.plural;  // the resource, as the real server puts it
  details["uid"] = MetaString(object, "uid");
  return {{"kind", "Status"},
          {"apiVersion", "v1"},
          {"metadata", json::object()},
          {"status", "Success"},
          {"details", std::move(details)}};
}

// The list options a real server refuses before it looks at any object.
Status CheckListOptions(const ListOptions& o) {
  const std::string& match = o.resource_version_match;
  std::vector<std::string> errors;
  if (!match.empty()) {
    if (o.resource_version.empty()) {
      errors.push_back(
          "resourceVersionMatch: Forbidden: resourceVersionMatch is forbidden unless "
          "resourceVersion is provided");
    }
    if (!o.continue_token.empty()) {
      errors.push_back(
          "resourceVersionMatch: Forbidden: resourceVersionMatch is forbidden when continue is "
          "provided");
    }
    if (match != "Exact" && match != "NotOlderThan") {
      errors.push_back(
          fmt::format("resourceVersionMatch: Unsupported value: {:?}: supported values: \"Exact\", "
                      "\"NotOlderThan\", \"\"",
                      match));
    }
    if (match == "Exact" && o.resource_version == "0") {
      errors.push_back(
          "resourceVersionMatch: Forbidden: resourceVersionMatch \"exact\" is forbidden for "
          "resourceVersion \"0\"");
    }
  }
  if (errors.size() == 1) return std::unexpected(BadRequest(errors[0]));
  if (!errors.empty()) {
    std::string list;
    for (const auto& e : errors) list += (list.empty() ? "" : ", ") + e;
    return std::unexpected(BadRequest("[" + list + "]"));
  }
  if (!o.continue_token.empty() && !o.resource_version.empty() && o.resource_version != "0") {
    return std::unexpected(
        BadRequest("specifying resource version is not allowed when using continue"));
  }
  return {};
}

// Checks kind, apiVersion, metadata and the namespace of a request body.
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

// Prunes and validates a write against the schema of the version it was sent in, and brings
// its numbers into their stored form.
Status Admit(const ResourceType& type, const std::string& version, const std::string& name,
             json& object, const WriteOptions& write, bool from_patch = false) {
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
      // A patch's answer does not name the kind, as the patch handler words it.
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

}  // namespace

std::string TypeId(const ResourceType& type) { return type.group + "/" + type.plural; }

std::string WatchFilter::Classify(const Event& event) const {
  if (event.type_id != type_id) return "";
  if (!ns.empty() && event.ns != ns) return "";
  auto matches = [&](const json& o) {
    const json& meta = o.contains("metadata") ? o["metadata"] : json();
    return labels.Matches(meta.is_object() && meta.contains("labels") ? meta["labels"] : json()) &&
           fields.Matches(o);
  };
  bool now = matches(event.object);
  if (event.type == "MODIFIED" && !event.previous.is_null()) {
    bool before = matches(event.previous);
    if (now && before) return "MODIFIED";
    if (now) return "ADDED";
    if (before) return "DELETED";
    return "";
  }
  return now ? event.type : "";
}

static uint64_t ClockVersion() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

Store::Store(StoreOptions options) : options_(options) {
  resource_version_ = options_.first_resource_version > 0 ? options_.first_resource_version - 1
                                                          : ClockVersion();
  history_floor_ = resource_version_;
  (void)AddType(NamespaceType());
  for (const char* ns : {"default", "kube-system", "kube-public"}) {
    (void)Create(NamespaceType(), "v1", "", json{{"metadata", {{"name", ns}}}});
  }
}

Status Store::AddType(const ResourceType& type) {
  std::lock_guard lock(mu_);
  std::string id = TypeId(type);
  if (types_.contains(id)) return Failf("resource {} is served already", type.Resource());
  types_[id].type = type;
  return {};
}

const ResourceType* Store::FindType(const std::string& group, const std::string& version,
                                    const std::string& plural) const {
  std::lock_guard lock(mu_);
  auto it = types_.find(group + "/" + plural);
  if (it == types_.end() || !it->second.type.Serves(version)) return nullptr;
  return &it->second.type;
}

std::vector<ResourceType> Store::Types() const {
  std::lock_guard lock(mu_);
  std::vector<ResourceType> out;
  for (const auto& [id, e] : types_) out.push_back(e.type);
  return out;
}

Store::TypeEntry* Store::Entry(const ResourceType& type) {
  auto it = types_.find(TypeId(type));
  return it == types_.end() ? nullptr : &it->second;
}

const Store::TypeEntry* Store::Entry(const ResourceType& type) const {
  auto it = types_.find(TypeId(type));
  return it == types_.end() ? nullptr : &it->second;
}

uint64_t Store::NextVersionLocked() { return ++resource_version_; }

void Store::RecordLocked(const std::string& type, const TypeEntry& entry, const std::string& ns,
                         const json& object, json previous) {
  auto e = std::make_shared<Event>();
  e->type = type;
  e->resource_version = resource_version_;
  e->type_id = TypeId(entry.type);
  e->ns = ns;
  e->object = object;
  e->previous = std::move(previous);
  history_.push_back(std::move(e));
  TrimLocked();
  changed_.notify_all();
}

void Store::TrimLocked() {
  while (history_.size() > options_.event_window) {
    history_floor_ = history_.front()->resource_version;
    history_.pop_front();
  }
}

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
  if (dry_run) return {};
  auto created = CreateLocked(*nss, "v1", "", json{{"metadata", {{"name", ns}}}}, {});
  if (!created) return std::unexpected(created.error());
  return {};
}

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
  if (auto ok = CheckBody(type, ns, object); !ok) return std::unexpected(ok.error());
  json& meta = Meta(object);
  std::string name = MetaString(object, "name");
  if (name.empty()) {
    std::string prefix = MetaString(object, "generateName");
    if (prefix.empty()) {
      return std::unexpected(Invalid(type.group, type.kind, "", "metadata.name",
                                     "FieldValueRequired",
                                     "Required value: name or generateName is required"));
    }
    do {
      name = prefix + RandomSuffix(5);
    } while (entry.objects.contains({ns, name}));
    meta["name"] = name;
  }
  bool is_namespace = TypeId(type) == TypeId(NamespaceType());
  std::string bad = is_namespace ? CheckDnsLabel(name) : CheckDnsSubdomain(name);
  if (!bad.empty()) {
    return std::unexpected(Invalid(type.group, type.kind, name, "metadata.name",
                                   "FieldValueInvalid",
                                   fmt::format("Invalid value: \"{}\": {}", name, bad)));
  }
  if (auto ok = Admit(type, version, name, object, write); !ok) return std::unexpected(ok.error());
  if (type.namespaced) {
    if (auto ok = EnsureNamespaceLocked(ns, write.dry_run); !ok) return std::unexpected(ok.error());
  }
  if (entry.objects.contains({ns, name})) {
    return std::unexpected(AlreadyExists(type.group, type.plural, name));
  }
  object["apiVersion"] = type.ApiVersion(type.versions[0]);
  object["kind"] = type.kind;
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  meta["uid"] = NewUid();
  meta["creationTimestamp"] = NowRfc3339();
  meta["generation"] = 1;
  if (is_namespace) {
    object["status"] = {{"phase", "Active"}};
  } else if (type.status_subresource) {
    object.erase("status");
  }
  if (write.dry_run) {
    meta.erase("resourceVersion");  // as from a real server: none was used
    return object;
  }
  meta["resourceVersion"] = std::to_string(NextVersionLocked());
  entry.objects[{ns, name}] = object;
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
  auto it = entry->objects.find({ns, name});
  if (it == entry->objects.end()) return std::unexpected(NotFound(type.group, type.plural, name));
  return WithVersion(it->second, type, version);
}

Result<json> Store::List(const ResourceType& type, const std::string& version,
                         const std::string& ns, const ListOptions& options) const {
  auto labels = LabelSelector::Parse(options.label_selector);
  if (!labels) return std::unexpected(BadRequest(labels.error().What()));
  auto fields = FieldSelector::Parse(options.field_selector);
  if (!fields) return std::unexpected(BadRequest(fields.error().What()));
  if (options.limit < 0) return std::unexpected(BadRequest("limit must not be negative"));
  if (auto ok = CheckListOptions(options); !ok) return std::unexpected(ok.error());

  std::unique_lock lock(mu_);
  const TypeEntry* entry = Entry(type);
  if (entry == nullptr) return std::unexpected(PathNotFound());
  const bool exact = options.resource_version_match == "Exact";
  uint64_t list_version = resource_version_;
  if (!options.resource_version.empty() && options.resource_version != "0") {
    uint64_t want = 0;
    if (!ParseVersion(options.resource_version, want)) {
      return std::unexpected(BadRequest(
          fmt::format("invalid resource version: {:?}", options.resource_version)));
    }
    if (exact) {
      // A version that does not exist yet has no state to show.
      if (want > resource_version_)
        return std::unexpected(TooLargeResourceVersion(want, resource_version_));
      if (want < history_floor_) {
        return std::unexpected(Expired("The resourceVersion for the provided list is too old."));
      }
      list_version = want;
    } else {
      if (auto ok = WaitForVersionLocked(lock, want, options.fresh_wait, {}); !ok)
        return std::unexpected(ok.error());
      list_version = resource_version_;
    }
  }
  ObjectKey after;
  bool continuing = !options.continue_token.empty();
  if (continuing) {
    std::string raw;
    json token;
    if (Base64Decode(options.continue_token, raw)) token = json::parse(raw, nullptr, false);
    if (!token.is_object() || !token.contains("rv") || !token["rv"].is_number_unsigned() ||
        !token.contains("ns") || !token["ns"].is_string() || !token.contains("name") ||
        !token["name"].is_string()) {
      return std::unexpected(BadRequest("continue key is not valid"));
    }
    list_version = token["rv"].get<uint64_t>();
    if (list_version < history_floor_) {
      return std::unexpected(Expired(
          "The provided continue parameter is too old to display a consistent list result. You "
          "can start a new list without the continue parameter, or use the continue value from "
          "the response to get a partial list."));
    }
    after = {token["ns"].get<std::string>(), token["name"].get<std::string>()};
  }

  // Every page shows the state at the list's version, as a real server's pages do.
  json items = json::array();
  std::string next;
  int64_t remaining = 0;
  for (const json* object : ObjectsAtLocked(*entry, list_version, continuing ? &after : nullptr)) {
    const json& o = *object;
    const json& meta = o["metadata"];
    if (!ns.empty()) {
      auto in = meta.find("namespace");
      if (in == meta.end() || !in->is_string() || in->get_ref<const std::string&>() != ns) continue;
    }
    if (!labels->Matches(meta.contains("labels") ? meta["labels"] : json())) continue;
    if (!fields->Matches(o)) continue;
    if (options.limit > 0 && static_cast<int64_t>(items.size()) == options.limit) {
      if (next.empty()) {
        const auto& last = items.back()["metadata"];
        json token = {{"rv", list_version},
                      {"ns", last.value("namespace", "")},
                      {"name", last.value("name", "")}};
        next = Base64Encode(token.dump());
      }
      ++remaining;
      continue;
    }
    items.push_back(WithVersion(o, type, version));
  }
  json list_meta = {{"resourceVersion", std::to_string(list_version)}};
  if (!next.empty()) {
    list_meta["continue"] = next;
    if (labels->Empty() && fields->Empty()) list_meta["remainingItemCount"] = remaining;
  }
  return json{{"kind", type.list_kind},
              {"apiVersion", type.ApiVersion(version)},
              {"metadata", list_meta},
              {"items", items}};
}

std::vector<const json*> Store::ObjectsAtLocked(const TypeEntry& entry, uint64_t version,
                                                const ObjectKey* after) const {
  // Newest first, so the oldest change after `version` is the one that stays: it knows the
  // object's state at `version` (absent for ADDED, `previous` otherwise).
  std::map<ObjectKey, const json*> then;
  const std::string id = TypeId(entry.type);
  for (auto e = history_.rbegin(); e != history_.rend() && (*e)->resource_version > version; ++e) {
    const Event& ev = **e;
    if (ev.type_id != id) continue;
    ObjectKey key{ev.ns, MetaString(ev.object, "name")};
    if (after != nullptr && key <= *after) continue;
    then[key] = ev.type == "ADDED" ? nullptr : &ev.previous;
  }
  std::vector<const json*> out;
  auto now = after != nullptr ? entry.objects.upper_bound(*after) : entry.objects.begin();
  auto old = then.begin();
  while (now != entry.objects.end() || old != then.end()) {
    if (old == then.end() || (now != entry.objects.end() && now->first < old->first)) {
      out.push_back(&now->second);
      ++now;
      continue;
    }
    if (now != entry.objects.end() && now->first == old->first) ++now;
    if (old->second != nullptr) out.push_back(old->second);
    ++old;
  }
  return out;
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
  if (auto ok = CheckBody(type, ns, object); !ok) return std::unexpected(ok.error());
  std::string body_name = MetaString(object, "name");
  if (body_name != name) {
    return std::unexpected(BadRequest(fmt::format(
        "the name of the object ({}) does not match the name on the URL ({})", body_name, name)));
  }
  const json& old = it->second;
  std::string want = MetaString(object, "resourceVersion");
  if (want.empty() && !from_patch && IsCustom(type)) {
    // The real server names the resource here, not the kind, unlike its other 422s.
    return std::unexpected(Invalid(type.group, type.plural, name, "metadata.resourceVersion",
                                   "FieldValueInvalid",
                                   "Invalid value: 0x0: must be specified for an update"));
  }
  if (!want.empty() && want != MetaString(old, "resourceVersion")) {
    return std::unexpected(ModifiedConflict(type.group, type.plural, name));
  }

  json next;
  if (status_only) {
    next = old;
    if (object.contains("status")) {
      next["status"] = object["status"];
    } else {
      next.erase("status");
    }
  } else {
    next = std::move(object);
    if (type.status_subresource) {
      if (old.contains("status")) {
        next["status"] = old["status"];
      } else {
        next.erase("status");
      }
    }
    json& meta = Meta(next);
    const json& old_meta = old["metadata"];
    for (const char* kept : {"name", "namespace", "uid", "creationTimestamp", "deletionTimestamp",
                             "deletionGracePeriodSeconds", "generation"}) {
      if (old_meta.contains(kept)) {
        meta[kept] = old_meta[kept];
      } else {
        meta.erase(kept);
      }
    }
    if (Deleting(old)) {
      std::vector<std::string> before = Finalizers(old), added;
      for (const auto& f : Finalizers(next)) {
        if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
      }
      if (!added.empty()) {
        std::string list;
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
  meta["resourceVersion"] = old["metadata"]["resourceVersion"];
  if (!SameSpec(next, old, !type.status_subresource)) {
    meta["generation"] = old["metadata"].value("generation", int64_t{0}) + 1;
  }
  if (next == old) return next;  // nothing changed: no new version, no event
  if (write.dry_run) return next;  // the stored version, as nothing was written

  meta["resourceVersion"] = std::to_string(NextVersionLocked());
  if (Deleting(next) && Finalizers(next).empty()) {
    json previous = std::move(it->second);
    entry.objects.erase(it);
    RecordLocked("DELETED", entry, ns, next, std::move(previous));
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
    if (!patch.is_object())
      return std::unexpected(BadRequest("a merge patch must be a JSON object"));
    doc.merge_patch(patch);
    return {};
  };
  return PatchWith(type, version, ns, name, merge, status_only, write);
}

Result<json> Store::Patch(const ResourceType& type, const std::string& version,
                          const std::string& ns, const std::string& name, const JsonPatch& patch,
                          bool status_only, const WriteOptions& write) {
  WriteOptions with = write;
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
  json doc = it->second;
  if (auto ok = apply(doc); !ok) return std::unexpected(ok.error());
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
  if (TypeId(type) == TypeId(NamespaceType())) {
    auto r = DeleteNamespaceLocked(name, write.dry_run);
    if (!r) return r;
    return WithVersion(std::move(*r), type, version);
  }
  bool removed = false;
  json answer = DeleteLocked(*entry, ns, name, write.dry_run, &removed);
  if (removed && IsCustom(type)) return DeletedStatus(type, answer);
  return WithVersion(std::move(answer), type, version);
}

namespace {

// Sets the deletion mark on an object that finalizers keep; the start of its deletion is
// a change its generation counts.
void MarkDeleting(json& object) {
  json& meta = Meta(object);
  int64_t generation = meta.value("generation", int64_t{0});
  if (generation > 0) meta["generation"] = generation + 1;
  meta["deletionTimestamp"] = NowRfc3339();
  meta["deletionGracePeriodSeconds"] = 0;
}

}  // namespace

json Store::DeleteLocked(TypeEntry& entry, const std::string& ns, const std::string& name,
                         bool dry_run, bool* removed) {
  auto it = entry.objects.find({ns, name});
  json& object = it->second;
  bool stays = !Finalizers(object).empty();
  if (removed != nullptr) *removed = !stays;
  if (dry_run) {
    json shown = object;
    if (stays && !Deleting(object)) MarkDeleting(shown);
    return shown;
  }
  if (stays) {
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
  Meta(gone)["resourceVersion"] = std::to_string(NextVersionLocked());
  RecordLocked("DELETED", entry, ns, gone, std::move(previous));
  if (entry.type.namespaced) FinishNamespaceLocked(ns);
  return gone;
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
  json answer = ns_object;
  // Everything in it goes the way of a delete: objects with finalizers stay until those are
  // removed, and the namespace goes with its last object.
  for (auto& [id, entry] : types_) {
    if (!entry.type.namespaced) continue;
    std::vector<std::string> names;
    for (const auto& [key, object] : entry.objects) {
      if (key.first == name) names.push_back(key.second);
    }
    for (const auto& n : names) DeleteLocked(entry, name, n);
  }
  FinishNamespaceLocked(name);
  return answer;
}

void Store::FinishNamespaceLocked(const std::string& ns) {
  TypeEntry& nss = *Entry(NamespaceType());
  auto it = nss.objects.find({"", ns});
  if (it == nss.objects.end() || !Deleting(it->second) || !Finalizers(it->second).empty()) return;
  for (const auto& [id, entry] : types_) {
    if (!entry.type.namespaced) continue;
    auto first = entry.objects.lower_bound({ns, ""});
    if (first != entry.objects.end() && first->first.first == ns) return;
  }
  json previous = std::move(it->second);
  nss.objects.erase(it);
  json gone = previous;
  Meta(gone)["resourceVersion"] = std::to_string(NextVersionLocked());
  RecordLocked("DELETED", nss, "", gone, std::move(previous));
}

uint64_t Store::CurrentResourceVersion() const {
  std::lock_guard lock(mu_);
  return resource_version_;
}

void Store::Compact() {
  std::lock_guard lock(mu_);
  history_.clear();
  history_floor_ = resource_version_;
  changed_.notify_all();
}

void Store::SetEventWindow(size_t events) {
  std::lock_guard lock(mu_);
  options_.event_window = events;
  TrimLocked();
  changed_.notify_all();
}

Status Store::WaitForVersionLocked(std::unique_lock<std::mutex>& lock, uint64_t want,
                                   std::chrono::milliseconds wait,
                                   const std::function<bool()>& wake) const {
  if (want <= resource_version_) return {};
  changed_.wait_for(lock, wait, [&] { return resource_version_ >= want || (wake && wake()); });
  if (want <= resource_version_) return {};
  return std::unexpected(TooLargeResourceVersion(want, resource_version_));
}

Result<Store::WatchStart> Store::BeginWatch(const WatchFilter& filter, const std::string& from,
                                            std::chrono::milliseconds fresh_wait,
                                            const std::function<bool()>& wake) const {
  std::unique_lock lock(mu_);
  WatchStart start;
  if (from.empty() || from == "0") {
    auto it = types_.find(filter.type_id);
    if (it == types_.end()) return std::unexpected(PathNotFound());
    for (const auto& [key, object] : it->second.objects) {
      Event e{.type = "ADDED", .type_id = filter.type_id, .ns = key.first, .object = object};
      if (!filter.Classify(e).empty()) start.initial.push_back(object);
    }
    start.position = resource_version_;
    return start;
  }
  uint64_t position = 0;
  if (!ParseVersion(from, position)) {
    return std::unexpected(BadRequest(fmt::format("invalid resource version: {:?}", from)));
  }
  if (position < history_floor_) {
    return std::unexpected(
        Expired(fmt::format("too old resource version: {} ({})", position, history_floor_)));
  }
  if (auto ok = WaitForVersionLocked(lock, position, fresh_wait, wake); !ok)
    return std::unexpected(ok.error());
  start.position = position;
  return start;
}

std::vector<EventPtr> Store::WaitEvents(uint64_t& position,
                                        std::chrono::steady_clock::time_point deadline,
                                        const std::function<bool()>& wake, bool& expired) const {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] {
    return wake() || resource_version_ > position || position < history_floor_;
  });
  expired = position < history_floor_;
  std::vector<EventPtr> out;
  if (expired) return out;
  auto first =
      std::upper_bound(history_.begin(), history_.end(), position,
                       [](uint64_t rv, const EventPtr& e) { return rv < e->resource_version; });
  out.assign(first, history_.end());
  if (position < resource_version_) position = resource_version_;
  return out;
}

void Store::Notify() const {
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

void Store::WaitChange(uint64_t version, std::chrono::steady_clock::time_point deadline,
                       const std::function<bool()>& wake) const {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return resource_version_ > version || wake(); });
}

json Store::Snapshot() const {
  std::lock_guard lock(mu_);
  json objects = json::array();
  for (const auto& [id, entry] : types_) {
    for (const auto& [key, object] : entry.objects) {
      objects.push_back({{"type", id}, {"object", object}});
    }
  }
  return {{"resourceVersion", std::to_string(resource_version_)}, {"objects", std::move(objects)}};
}

Status Store::Restore(const json& snapshot, bool clean) {
  uint64_t version = 0;
  if (!snapshot.is_object() || !snapshot.contains("resourceVersion") ||
      !snapshot["resourceVersion"].is_string() ||
      !ParseVersion(snapshot["resourceVersion"].get<std::string>(), version) ||
      !snapshot.contains("objects") || !snapshot["objects"].is_array()) {
    return Fail("not a saved store: resourceVersion or objects missing");
  }
  std::lock_guard lock(mu_);
  std::map<std::string, std::map<std::pair<std::string, std::string>, json>> loaded;
  for (const auto& item : snapshot["objects"]) {
    if (!item.is_object() || !item.contains("type") || !item["type"].is_string() ||
        !item.contains("object") || !item["object"].is_object()) {
      return Fail("a saved object has no type or object");
    }
    std::string id = item["type"].get<std::string>();
    if (!types_.contains(id)) {
      return Failf("it holds objects of {}, which is not served (give its CRD with --crd)", id);
    }
    const json& object = item["object"];
    std::string name = MetaString(object, "name");
    if (name.empty()) return Failf("a saved object of {} has no name", id);
    loaded[id][{MetaString(object, "namespace"), name}] = object;
  }
  for (auto& [id, entry] : types_) {
    auto it = loaded.find(id);
    entry.objects = it == loaded.end() ? decltype(entry.objects){} : std::move(it->second);
  }
  resource_version_ = clean ? version : std::max(version + 1, ClockVersion());
  history_.clear();
  history_floor_ = resource_version_;
  changed_.notify_all();
  return {};
}

}  // namespace trelvix::devserver
