/*
 * Merging is a recursion over run-time types. MergeValue checks its arguments and calls merge,
 * which settles absent values itself and otherwise runs the function that FuncSelector picks for
 * the type. The map, struct and pointer functions call merge again for their parts, passing the
 * same Options down, so one rule table governs the whole tree. Writes go straight into the target
 * and the first failure ends the run. The const_casts on the source only satisfy accessors that
 * take a mutable pointer; nothing here writes through them.
 */
#include "utils/merge/merge.h"

#include <fmt/format.h>

#include "platform/kube/quantity.h"
#include "platform/proto/bytes.h"

namespace trelvix::utils::merge {
namespace {

using reflect::Type;
namespace rk = reflect;

bool IsByteKind(const Type& t) {
  return t.kind == rk::Kind::kBytes || t.kind == rk::Kind::kRawJSON;
}

// Byte strings have no element access in the type data; both kinds share one layout.
std::string_view ByteData(const Type& t, const void* v) {
  return t.kind == rk::Kind::kBytes ? static_cast<const proto::Bytes*>(v)->view()
                                    : static_cast<const proto::RawJSON*>(v)->view();
}
proto::Text& ByteDataMut(const Type& t, void* v) {
  return t.kind == rk::Kind::kBytes ? static_cast<proto::Bytes*>(v)->Ensure()
                                    : static_cast<proto::RawJSON*>(v)->Ensure();
}

// Records of the platform (quantities, time stamps) keep private state; they merge whole.
bool HasPrivateState(const Type& t) { return t.kind == rk::Kind::kPlatform; }

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kInvalid:
      return "invalid";
    case Kind::kBool:
      return "bool";
    case Kind::kString:
      return "string";
    case Kind::kInt32:
      return "int32";
    case Kind::kUint32:
      return "uint32";
    case Kind::kInt64:
      return "int64";
    case Kind::kUint64:
      return "uint64";
    case Kind::kStruct:
      return "struct";
    case Kind::kMap:
      return "map";
    case Kind::kSlice:
      return "slice";
    case Kind::kPtr:
      return "ptr";
  }
  // Reached only by a value outside the enumerators; with no default case, the compiler can warn
  // when a new kind is not handled.
  return "invalid";
}

// Several type kinds fold into one, so a rule set for kSlice is also handed byte strings and raw
// JSON, and one for kPtr also gets optionals. Such a rule must check t.kind itself, as mergeSlice
// does.
Kind KindOf(const Type& t) {
  switch (t.kind) {
    case rk::Kind::kString:
      return Kind::kString;
    case rk::Kind::kBool:
      return Kind::kBool;
    case rk::Kind::kInt32:
      return Kind::kInt32;
    case rk::Kind::kUint32:
      return Kind::kUint32;
    case rk::Kind::kInt64:
      return Kind::kInt64;
    case rk::Kind::kUint64:
      return Kind::kUint64;
    case rk::Kind::kBytes:
    case rk::Kind::kRawJSON:
    case rk::Kind::kList:
      return Kind::kSlice;
    case rk::Kind::kOptional:
    case rk::Kind::kPtr:
      return Kind::kPtr;
    case rk::Kind::kMap:
      return Kind::kMap;
    case rk::Kind::kStruct:
    case rk::Kind::kPlatform:
      return Kind::kStruct;
  }
  return Kind::kInvalid;
}

// Prefixes build up from the outside in: a list of boxes of a record named v1.Flag prints as
// "[]*v1.Flag".
std::string TypeName(const Type& t) {
  switch (t.kind) {
    case rk::Kind::kPtr:
    case rk::Kind::kOptional:
      return "*" + TypeName(t.elem());
    case rk::Kind::kList:
      return "[]" + TypeName(t.elem());
    case rk::Kind::kMap:
      return "map[string]" + TypeName(t.elem());
    case rk::Kind::kBytes:
      return "[]uint8";
    case rk::Kind::kRawJSON:
      return "json.RawMessage";
    case rk::Kind::kPlatform:
      if (t.id == std::type_index(typeid(kube::Quantity))) return "resource.Quantity";
      return std::string(t.name);
    default:
      return std::string(t.name);
  }
}

// The result refers to an entry of this selector or to the static below, so the selector must not
// be changed while the function is in use.
const MergeFunc& FuncSelector::GetFunc(const Type& t) const {
  if (auto it = typeFuncs.find(t.id); it != typeFuncs.end()) return it->second;
  // Predicates run in the order they were registered and the first to accept wins. An entry
  // without a predicate is skipped, because calling an empty std::function throws.
  for (const auto& f : interfaceFuncs) {
    if (f.implements && f.implements(t)) return f.func;
  }
  if (auto it = kindFuncs.find(KindOf(t)); it != kindFuncs.end()) return it->second;
  if (defaultFunc) return defaultFunc;
  // Static because a reference is returned; a local would be gone by the time the caller used it.
  static const MergeFunc kDefault = defaultMergeFunc;
  return kDefault;
}

// Copies of an Options share one selector through the shared_ptr, so a rule set through one copy
// shows in the others. If there is no selector yet, an empty one is made, without the map, slice,
// struct and pointer rules that NewOptions installs.
void Options::SetTypeMergeFunc(std::type_index type, MergeFunc f) {
  if (!mergeFuncs) mergeFuncs = std::make_shared<FuncSelector>();
  mergeFuncs->typeFuncs.insert_or_assign(type, std::move(f));
}

void Options::SetKindMergeFunc(Kind kind, MergeFunc f) {
  if (!mergeFuncs) mergeFuncs = std::make_shared<FuncSelector>();
  mergeFuncs->kindFuncs.insert_or_assign(kind, std::move(f));
}

void Options::SetInterfaceMergeFunc(InterfaceFunc f) {
  if (!mergeFuncs) mergeFuncs = std::make_shared<FuncSelector>();
  for (auto& e : mergeFuncs->interfaceFuncs) {
    // A rule with a known name is replaced where it stands and so keeps its place in the search
    // order; a new name goes last.
    if (e.name == f.name) {
      e = std::move(f);
      return;
    }
  }
  mergeFuncs->interfaceFuncs.push_back(std::move(f));
}

// Passing an empty function brings back defaultMergeFunc, through the fallback in GetFunc.
void Options::SetDefaultMergeFunc(MergeFunc f) {
  if (!mergeFuncs) mergeFuncs = std::make_shared<FuncSelector>();
  mergeFuncs->defaultFunc = std::move(f);
}

Options NewOptions() {
  Options o;
  o.Overwrite = true;
  o.mergeFuncs = std::make_shared<FuncSelector>();
  // The type table is searched before the kind table, so Bytes values go to mergeBytes and are not
  // appended as slices. Strings, numbers and bools have no entry and reach the default function.
  o.mergeFuncs->typeFuncs.emplace(std::type_index(typeid(proto::Bytes)), mergeBytes);
  o.mergeFuncs->kindFuncs.emplace(Kind::kMap, mergeMap);
  o.mergeFuncs->kindFuncs.emplace(Kind::kSlice, mergeSlice);
  o.mergeFuncs->kindFuncs.emplace(Kind::kStruct, mergeStruct);
  o.mergeFuncs->kindFuncs.emplace(Kind::kPtr, mergePtr);
  o.mergeFuncs->defaultFunc = defaultMergeFunc;
  return o;
}

// Scalars and records are never empty, so a source of 0 or "" still reaches a merge function,
// where IgnoreEmpty can decide. Lists and maps are asked whether they are absent, not whether
// their length is zero.
bool isEmpty(const Type& t, const void* v) {
  switch (t.kind) {
    case rk::Kind::kPtr:
    case rk::Kind::kOptional:
      return t.is_nil(v);
    case rk::Kind::kList:
    case rk::Kind::kMap:
      return t.is_null(v);
    case rk::Kind::kBytes:
    case rk::Kind::kRawJSON:
      return t.is_zero(v);  // absent
    default:
      return false;
  }
}

bool isZero(const Type& t, const void* v) {
  // A quantity that exists always carries its format, so it is never the zero record.
  if (t.id == std::type_index(typeid(kube::Quantity))) return false;
  // A record is zero when all its fields are, checked recursively, and the first non-zero field
  // ends the search. A record that directly holds a quantity is therefore never zero.
  if (t.kind == rk::Kind::kStruct) {
    for (const auto& f : t.fields) {
      const Type& ft = f.type();
      if (!isZero(ft, f.addr(const_cast<void*>(v)))) return false;
    }
    return true;
  }
  return t.is_zero(v);
}

// With Overwrite on, a source of "" turns "a" into ""; adding IgnoreEmpty keeps "a". With
// Overwrite off the target stays as it is, even when it holds zero.
Status defaultMergeFunc(const Type& t, void* target, const void* source, const Options& o) {
  if ((o.IgnoreEmpty && isZero(t, source)) || !o.Overwrite) return {};
  t.assign(target, source);
  return {};
}

// An empty source leaves the target alone even without IgnoreEmpty, and an empty target is filled
// even without Overwrite. The options decide only when both sides hold bytes.
Status mergeBytes(const Type& t, void* target, const void* source, const Options& o) {
  if (IsByteKind(t)) {
    if (ByteData(t, source).empty()) return {};
    if (ByteData(t, target).empty()) {
      t.assign(target, source);
      return {};
    }
  }
  return defaultMergeFunc(t, target, source, o);
}

// Keys found only in the target are kept. Under NewOptions, {a:1, b:2} merged with {b:3, c:4}
// gives {a:1, b:3, c:4}.
Status mergeMap(const Type& t, void* target, const void* source, const Options& o) {
  if (t.kind != rk::Kind::kMap) {
    return Failf("got non-map type (tagret: {}; source: {})", KindName(KindOf(t)),
                 KindName(KindOf(t)));
  }
  const Type& vt = t.elem();
  void* src = const_cast<void*>(source);
  for (const std::string& key : t.keys(source)) {
    const void* sv = t.find(src, key);
    void* tv = t.find(target, key);
    if (tv == nullptr) {
      // This must come before the insert, which would otherwise leave the key in the target with
      // an absent value.
      if (isEmpty(vt, sv)) continue;  // nothing to store
      vt.assign(t.insert(target, key), sv);
      continue;
    }
    if (auto r = merge(vt, tv, sv, o); !r) {
      // Each level puts its key in front, so a nested failure reads as a path from the outermost
      // map inwards.
      return std::unexpected(
          Error::Wrap(fmt::format("key '{}': {}", key, r.error().What()), r.error()));
    }
  }
  return {};
}

namespace {

// Appends copies of source elements to the target list (by index, so reallocation is safe).
void AppendCopy(const Type& t, void* target, const void* source, std::size_t i) {
  const Type& et = t.elem();
  const void* se = t.index(const_cast<void*>(source), i);
  void* te = t.append(target);
  et.assign(te, se);
}

}  // namespace

// Elements are added whatever Overwrite says, and duplicates stay: [1, 2] with [2] gives [1, 2,
// 2]. Use mergeSliceByField or mergeSliceByIndex where elements should be matched instead.
Status mergeSlice(const Type& t, void* target, const void* source, const Options& o) {
  if (IsByteKind(t)) {
    ByteDataMut(t, target).append(ByteData(t, source));
    return {};
  }
  if (t.kind != rk::Kind::kList) {
    return Failf("slices must have same type: T: {} S: {}", TypeName(t), TypeName(t));
  }
  const std::size_t n = t.len(source);
  for (std::size_t i = 0; i < n; ++i) AppendCopy(t, target, source, i);
  return {};
}

Status mergeStruct(const Type& t, void* target, const void* source, const Options& o) {
  // Unwrapping boxes lets this function be registered for a boxed type as well as for the record
  // itself.
  if (t.kind == rk::Kind::kPtr || t.kind == rk::Kind::kOptional) {
    void* tv = t.deref(target);
    const void* sv = t.deref(const_cast<void*>(source));
    // With one side absent there are no two records to walk; the emptiness checks in merge then
    // keep the target or copy the source.
    if (tv == nullptr || sv == nullptr) return merge(t, target, source, o);
    // Calling mergeStruct directly skips the rule lookup for the record type, so the fields are
    // merged even if that type has its own rule.
    return mergeStruct(t.elem(), tv, sv, o);
  }
  if (t.kind != rk::Kind::kStruct && t.kind != rk::Kind::kPlatform) {
    return Failf("got non-struct kind (tagret: {}; source: {})", KindName(KindOf(t)),
                 KindName(KindOf(t)));
  }
  if (HasPrivateState(t)) {
    if (o.ErrorOnUnexported) {
      return Failf("struct of type {} has unexported field: {}", TypeName(t), "value");
    }
    return defaultMergeFunc(t, target, source, o);
  }
  for (const auto& f : t.fields) {
    if (!f.exported) {
      if (o.ErrorOnUnexported) {
        return Failf("struct of type {} has unexported field: {}", TypeName(t), f.name);
      }
      // One unexported field makes the record merge as a whole: the loop ends here and the default
      // function decides for all of it.
      return defaultMergeFunc(t, target, source, o);
    }
    const Type& ft = f.type();
    void* tf = f.addr(target);
    const void* sf = f.addr(const_cast<void*>(source));
    if (auto r = merge(ft, tf, sf, o); !r) {
      return std::unexpected(Error::Wrap(
          fmt::format("failed to merge field `{}.{}`: {}", t.name, f.name, r.error().What()),
          r.error()));
    }
  }
  return {};
}

// An absent source is tested first, so a box is never cleared by a merge. When both sides are
// present the target keeps its box and the content is merged in place, under whatever rule the
// element type has.
Status mergePtr(const Type& t, void* target, const void* source, const Options& o) {
  void* tv = t.deref(target);
  const void* sv = t.deref(const_cast<void*>(source));
  if (sv == nullptr) return {};
  if (tv == nullptr) {
    t.assign(target, source);
    return {};
  }
  return merge(t.elem(), tv, sv, o);
}

// A field of the record itself wins over one of the same name in an embedded record. Embedded
// records are searched depth first in field order, and the first hit is taken.
std::optional<FieldPath> FindField(const Type& record, std::string_view name) {
  if (const reflect::FieldInfo* f = record.FieldByName(name)) {
    return FieldPath{&f->type(), {f}};
  }
  for (const auto& f : record.fields) {
    if (!f.embedded) continue;
    const Type& et = f.type();
    // Only records embedded by value are followed: FieldPath::Of adds up field addresses and has
    // no way to step through a box that may be absent.
    if (et.kind != rk::Kind::kStruct) continue;
    if (auto inner = FindField(et, name)) {
      // The recursion returns from the inside out, so each level puts its own step in front. The
      // steps point into the type's field table, which must outlive the path.
      inner->steps.insert(inner->steps.begin(), &f);
      return inner;
    }
  }
  return std::nullopt;
}

const void* FieldPath::Of(const void* record) const {
  void* p = const_cast<void*>(record);
  // Each address is the base for the next step, so the steps must run from the outermost record to
  // the field.
  for (const auto* s : steps) p = s->addr(p);
  return p;
}

namespace {

// The record of a list element: the element itself, or what its box references (null when
// the box is absent).
const void* ElementRecord(const Type& et, const void* e) {
  if (et.kind == rk::Kind::kPtr) return et.deref(const_cast<void*>(e));
  return e;
}

}  // namespace

// With key k, a target of [{k:1}, {k:2}] and a source of [{k:2}, {k:3}], the second target element
// is merged and {k:3} is appended. Target order is kept, and only the first element with an equal
// key is merged. The type and key checks come before any write, so a wrong field name leaves the
// target untouched.
Status mergeSliceByField::merge(const Type& t, void* target, const void* source,
                                const Options& o) const {
  if (t.kind != rk::Kind::kList) return Failf("kind {} is not a slice", KindName(KindOf(t)));
  const Type& et = t.elem();
  const Type& rt = et.kind == rk::Kind::kPtr ? et.elem() : et;
  if (rt.kind != rk::Kind::kStruct)
    return Failf("element kind {} is not a struct", KindName(KindOf(et)));
  const std::optional<FieldPath> key = FindField(rt, field);
  if (!key) return Failf("field {} of element type {} does not exist", field, TypeName(et));
  const Type& kt = *key->type;
  const std::size_t n = t.len(source);
  for (std::size_t i = 0; i < n; ++i) {
    const void* se = t.index(const_cast<void*>(source), i);
    const void* srec = ElementRecord(et, se);
    if (srec == nullptr) continue;  // a null source element carries nothing to match or merge
    const void* skey = key->Of(srec);
    bool matched = false;
    // The length is read again for each source element, so elements appended earlier take part:
    // two source elements sharing a new key end up as one.
    const std::size_t m = t.len(target);
    for (std::size_t j = 0; j < m; ++j) {
      void* te = t.index(target, j);
      const void* trec = ElementRecord(et, te);
      if (trec == nullptr || !kt.equal(key->Of(trec), skey)) continue;
      // The qualified name is needed because the member function merge hides the free one. The
      // whole element is passed, box included, so the rules for its type apply.
      if (auto r = merge::merge(et, te, se, o); !r) return r;
      matched = true;
      break;
    }
    if (!matched) AppendCopy(t, target, source, i);
  }
  return {};
}

MergeFunc mergeSliceByField::Func() const {
  // The rule is captured by copy, so the returned function stays valid after the rule object is
  // gone.
  return [self = *this](const Type& t, void* target, const void* source, const Options& o) {
    return self.merge(t, target, source, o);
  };
}

// Target elements beyond the source's length stay: under NewOptions, [1, 2, 3] with [9] gives [9,
// 2, 3], and [1] with [9, 8] gives [9, 8].
Status mergeSliceByIndex::merge(const Type& t, void* target, const void* source,
                                const Options& o) const {
  if (t.kind != rk::Kind::kList) return Failf("kind {} is not a slice", KindName(KindOf(t)));
  const Type& et = t.elem();
  // Taken once before the loop, so it marks where the original target ended even while elements
  // are being appended.
  const std::size_t tn = t.len(target);
  const std::size_t sn = t.len(source);
  for (std::size_t i = 0; i < sn; ++i) {
    if (i < tn) {
      if (auto r = merge::merge(et, t.index(target, i), t.index(const_cast<void*>(source), i), o);
          !r)
        return r;
    } else {
      AppendCopy(t, target, source, i);
    }
  }
  return {};
}

MergeFunc mergeSliceByIndex::Func() const {
  return [self = *this](const Type& t, void* target, const void* source, const Options& o) {
    return self.merge(t, target, source, o);
  };
}

// Absent sides are settled before the lookup, so custom rules see only present values, and an
// absent target is filled even with Overwrite off. The selector is used unchecked: direct callers
// must pass Options that have one, which MergeValue ensures for its own calls.
Status merge(const Type& t, void* target, const void* source, const Options& o) {
  if (isEmpty(t, source)) return {};
  if (isEmpty(t, target)) {
    t.assign(target, source);
    return {};
  }
  return o.mergeFuncs->GetFunc(t)(t, target, source, o);
}

Status MergeValue(const Type& target_type, void* target, const Type& source_type,
                  const void* source, const Options* options) {
  if (target == nullptr) return Fail("target can not be zero value");
  // Declared outside the branch because options may point to it until the merge returns.
  Options fresh;
  if (options == nullptr) {
    fresh = NewOptions();
    options = &fresh;
  }
  if (!options->mergeFuncs) {
    return Fail("invalid options, use NewOptions() to generate and then modify as needed");
  }
  // Tested after the options, so unusable options are reported even when there is nothing to
  // merge, but before the types, which then go uncompared.
  if (source == nullptr) return {};
  // The merge functions read both pointers through the one target type, so differing types must be
  // stopped here.
  if (target_type.id != source_type.id) {
    return Failf("Types do not match: {}, {}", TypeName(target_type), TypeName(source_type));
  }
  return merge(target_type, target, source, *options);
}

}  // namespace trelvix::utils::merge
