/*
 * Defines the merge rules for the resource model and gathers them into one shared Options record.
 * Rules receive a runtime type with untyped target and source pointers, and reach elements, keys
 * and fields through that type. A rule registered for an exact type is used ahead of the one for
 * its kind. Nested records go back through MergeValue with the same options, so these rules apply
 * at any depth.
 */
#include "utils/merge/rules.h"

#include <mutex>

#include "apis/service/v1/common.pb.h"
#include "platform/proto/box.h"
#include "platform/proto/list.h"
#include "platform/proto/map.h"

namespace trelvix::utils::merge {
namespace {

namespace sv1 = apis::service::v1;
using reflect::Type;
namespace rk = reflect;

template <class T>
using BoxList = proto::List<proto::Box<T>>;

// Written only inside the call_once below, and not freed here, so references handed out stay
// valid.
Options* global = nullptr;
std::once_flag global_once;

}  // namespace

// Appends each source element that equals no target element, comparing whole values. Slice kinds
// other than lists go to the engine's own mergeSlice.
Status mergeSliceUnique(const Type& t, void* target, const void* source, const Options& o) {
  if (t.kind != rk::Kind::kList) return mergeSlice(t, target, source, o);
  const Type& et = t.elem();
  const std::size_t n = t.len(source);
  for (std::size_t i = 0; i < n; ++i) {
    const void* se = t.index(const_cast<void*>(source), i);
    bool seen = false;
    // The length is read again for every source element so that elements just appended count too:
    // {"a", "a"} into a present empty list gives one "a".
    const std::size_t m = t.len(target);
    for (std::size_t j = 0; j < m && !seen; ++j) seen = et.equal(t.index(target, j), se);
    if (!seen) et.assign(t.append(target), se);
  }
  return {};
}

// Takes the source as one value or keeps the target as it is. With overwrite off the target stays,
// even an empty one.
Status replaceNonEmpty(const Type& t, void* target, const void* source, const Options& o) {
  if ((o.IgnoreEmpty && isZero(t, source)) || !o.Overwrite) return {};
  t.assign(target, source);
  return {};
}

// Merges in two passes: the first brings source entries in, the second removes target entries the
// source no longer backs. Entries with an owner other than kServiceGroup are left alone by both.
// An entry with no owner counts as the service's own, so it is dropped too when the source lacks
// its key.
Status mergeOwnedValueMap(const Type& t, void* target, const void* source, const Options& o) {
  if (t.kind != rk::Kind::kMap) return Failf("kind {} is not a map", KindName(KindOf(t)));
  const Type& vt = t.elem();
  const Type& rt = vt.kind == rk::Kind::kPtr ? vt.elem() : vt;
  const std::optional<FieldPath> owner =
      rt.kind == rk::Kind::kStruct ? FindField(rt, "Owner") : std::nullopt;
  if (!owner || owner->type->kind != rk::Kind::kString) {
    return Failf("field {} of element type {} does not exist", "Owner", TypeName(vt));
  }
  auto record = [&](const void* v) -> const void* {
    return vt.kind == rk::Kind::kPtr ? vt.deref(const_cast<void*>(v)) : v;
  };
  auto owner_of = [&](const void* rec) { return owner->type->text(owner->Of(rec)); };
  auto foreign = [&](const void* rec) {
    const std::string_view who = owner_of(rec);
    return !who.empty() && who != kServiceGroup;
  };
  void* src = const_cast<void*>(source);
  for (const std::string& key : t.keys(source)) {
    const void* se = t.find(src, key);
    void* te = t.find(target, key);
    const void* trec = te == nullptr ? nullptr : record(te);
    // A missing, null or zero target record has no owner to respect, so it takes the source entry.
    // If that entry is itself null or zero, the second pass removes it again.
    if (trec == nullptr || isZero(rt, trec)) {
      vt.assign(te == nullptr ? t.insert(target, key) : te, se);
      continue;
    }
    if (foreign(trec)) continue;
    const void* srec = record(se);
    if (srec == nullptr) continue;  // nothing to merge; the second pass drops the entry
    if (auto r = MergeValue(rt, const_cast<void*>(trec), rt, srec, &o); !r) return r;
  }
  std::vector<std::string> drop;
  for (const std::string& key : t.keys(target)) {
    const void* te = t.find(target, key);
    const void* trec = record(te);
    if (trec == nullptr || isZero(rt, trec)) {
      drop.push_back(key);
      continue;
    }
    if (foreign(trec)) continue;
    const void* se = t.find(src, key);
    if (se != nullptr && record(se) != nullptr) continue;
    drop.push_back(key);
  }
  // Erasing waits until the scan is over, so the map does not change while its keys are visited.
  for (const std::string& key : drop) t.erase(target, key);
  return {};
}

Options BuildGlobalOptions() {
  Options o = NewOptions();
  o.Overwrite = true;
  o.IgnoreEmpty = true;
  o.SetTypeMergeFunc<BoxList<sv1::DefinitionReference>>(mergeSliceByField{"Name"}.Func());
  o.SetTypeMergeFunc<BoxList<sv1::TopologyQuery>>(mergeSliceByField{"Name"}.Func());
  o.SetTypeMergeFunc<BoxList<sv1::Flag>>(mergeSliceByField{"Key"}.Func());
  o.SetTypeMergeFunc<BoxList<sv1::AssignedFlag>>(mergeSliceByField{"Key"}.Func());
  o.SetTypeMergeFunc<BoxList<sv1::NodeFlag>>(mergeSliceByField{"Key"}.Func());
  o.SetTypeMergeFunc<BoxList<sv1::KeyValue>>(mergeSliceByField{"Key"}.Func());
  o.SetTypeMergeFunc<proto::Map<proto::Box<sv1::OwnedValue>>>(mergeOwnedValueMap);
  InstallKubeRules(o);
  InstallDNSRules(o);
  InstallDefinitionRules(o);
  // This is the fallback for lists without a type rule of their own, such as plain lists of texts.
  o.SetKindMergeFunc(Kind::kSlice, mergeSliceUnique);
  o.SetTypeMergeFunc<proto::RawJSON>(replaceNonEmpty);
  return o;
}

void InitGlobalOptions() {
  // Concurrent first callers wait here until the record is complete, so none can see it half
  // built.
  std::call_once(global_once, [] { global = new Options(BuildGlobalOptions()); });
}

const Options& GlobalOptions() {
  InitGlobalOptions();
  return *global;
}

}  // namespace trelvix::utils::merge
