/*
 * Answers a list request in one pass: selectors and options are parsed, the version to show is
 * settled, and the objects as they stood at that version are filtered, cut to a page and converted
 * to the requested API version. The version is the current one, the one asked for, or the one a
 * continue token carries from page to page. Past states are rebuilt by laying later changes from
 * the event history over the current objects. The pointers this yields lead into the store's own
 * objects and events, so they are used up before the lock is released.
 */
#include <fmt/format.h>

#include "devserver/api_status.h"
#include "devserver/object_meta.h"
#include "devserver/store.h"
#include "devserver/store_internal.h"

// Lists, at the latest version or one the event history still reaches, and their pages.

namespace trelvix::devserver {
namespace {

using nlohmann::json;
using namespace store_internal;

// What the real server's storage refuses of a list's options; the router has checked the
// rest, as the real server's handler does.
Status CheckListOptions(const ListOptions& o) {
  // An empty version and "0" both ask for nothing in particular, so they may come with a token,
  // which names its own version.
  if (!o.continue_token.empty() && !o.resource_version.empty() && o.resource_version != "0") {
    return std::unexpected(
        BadRequest("specifying resource version is not allowed when using continue"));
  }
  return {};
}

}  // namespace

Result<json> Store::List(const ResourceType& type, const std::string& version,
                         const std::string& ns, const ListOptions& options) const {
  auto labels = LabelSelector::Parse(options.label_selector);
  if (!labels) return std::unexpected(BadRequest(labels.error().What()));
  auto fields = FieldSelector::Parse(options.field_selector);
  if (!fields) return std::unexpected(BadRequest(fields.error().What()));
  if (options.limit < 0) return std::unexpected(BadRequest("limit must not be negative"));
  if (auto ok = CheckListOptions(options); !ok) return std::unexpected(ok.error());

  // A unique_lock, because WaitForVersionLocked below is handed the lock itself.
  std::unique_lock lock(mu_);
  const TypeEntry* entry = Entry(type);
  if (entry == nullptr) return std::unexpected(PathNotFound());
  const bool exact = options.resource_version_match == "Exact";
  uint64_t list_version = resource_version_;
  if (!options.resource_version.empty() && options.resource_version != "0") {
    uint64_t want = 0;
    if (!ParseVersion(options.resource_version, want)) {
      return std::unexpected(
          BadRequest(fmt::format("invalid resource version: {:?}", options.resource_version)));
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
      // Without Exact the version is a lower bound: the list waits until the store has reached it
      // and then shows the newest state, which may be later than asked.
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
    // Parsing without exceptions gives a non-object for bad text, and undecodable Base64 leaves
    // the token null, so both end in the check below.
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
    // Reached after the filters, so a token is made only when another match exists. With limit 2
    // and five matches, the first page holds two and counts three remaining.
    if (options.limit > 0 && static_cast<int64_t>(items.size()) == options.limit) {
      if (next.empty()) {
        // The token names the last object shown, and the next page starts strictly after that key.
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
  // Stops at the first event that is not newer, which relies on the history being in rising
  // version order.
  for (auto e = history_.rbegin(); e != history_.rend() && (*e)->resource_version > version; ++e) {
    const Event& ev = **e;
    if (ev.type_id != id) continue;
    ObjectKey key{ev.ns, MetaString(ev.object, "name")};
    if (after != nullptr && key <= *after) continue;
    // For an object added at 5 and modified at 7, version 6 ends with the modification's previous
    // state, while version 4 goes on to the addition and ends with null.
    then[key] = ev.type == "ADDED" ? nullptr : &ev.previous;
  }
  std::vector<const json*> out;
  auto now = after != nullptr ? entry.objects.upper_bound(*after) : entry.objects.begin();
  auto old = then.begin();
  // Merges two sorted maps, so the result keeps the key order that paging needs. A key found only
  // in `now` has not changed since, and one found only in `then` was deleted since.
  while (now != entry.objects.end() || old != then.end()) {
    if (old == then.end() || (now != entry.objects.end() && now->first < old->first)) {
      out.push_back(&now->second);
      ++now;
      continue;
    }
    // Changed since: the current object is skipped in favour of its older state.
    if (now != entry.objects.end() && now->first == old->first) ++now;
    if (old->second != nullptr) out.push_back(old->second);
    ++old;
  }
  return out;
}

}  // namespace trelvix::devserver
