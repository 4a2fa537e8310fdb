#pragma once

// Deep merge of a source value into a target value of the same type, driven by the run-time
// type information of the messages. Which function merges a value is looked up by its exact
// type, then by an interface-like predicate, then by its kind, then a default.
//
// Unlike a reference-sharing merge, results never alias the source: where the source (or a
// part of it) becomes the result, the target receives an equal, independent copy.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/base/error.h"
#include "platform/reflect/type.h"

namespace trelvix::utils::merge {

// Kinds as the engine sees them; lists of bytes and raw JSON values are slices, boxes and
// optional numbers are pointers, platform records are structs with private state.
enum class Kind {
  kInvalid,
  kBool,
  kString,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kStruct,
  kMap,
  kSlice,
  kPtr
};

std::string_view KindName(Kind k);
Kind KindOf(const reflect::Type& t);
// Printed type name used in messages ("*v1.Flag" style: pointer, list and map prefixes).
std::string TypeName(const reflect::Type& t);

struct Options;

// Merges `source` into `target` in place (both of type `t`).
using MergeFunc = std::function<Status(const reflect::Type& t, void* target, const void* source,
                                       const Options& options)>;

struct InterfaceFunc {
  std::string name;
  std::function<bool(const reflect::Type&)> implements;
  MergeFunc func;
};

struct FuncSelector {
  std::map<std::type_index, MergeFunc> typeFuncs;
  std::vector<InterfaceFunc> interfaceFuncs;
  std::map<Kind, MergeFunc> kindFuncs;
  MergeFunc defaultFunc;

  const MergeFunc& GetFunc(const reflect::Type& t) const;
};

struct Options {
  bool Overwrite = false;
  bool IgnoreEmpty = false;
  bool ErrorOnUnexported = false;
  std::shared_ptr<FuncSelector> mergeFuncs;
  std::any Context;

  void SetTypeMergeFunc(std::type_index type, MergeFunc f);
  template <class T>
  void SetTypeMergeFunc(MergeFunc f) {
    SetTypeMergeFunc(std::type_index(typeid(T)), std::move(f));
  }
  void SetKindMergeFunc(Kind kind, MergeFunc f);
  void SetInterfaceMergeFunc(InterfaceFunc f);
  void SetDefaultMergeFunc(MergeFunc f);
};

Options NewOptions();

// The engine's merge functions, for rule tables.
Status defaultMergeFunc(const reflect::Type& t, void* target, const void* source, const Options& o);
Status mergeBytes(const reflect::Type& t, void* target, const void* source, const Options& o);
Status mergeMap(const reflect::Type& t, void* target, const void* source, const Options& o);
Status mergeSlice(const reflect::Type& t, void* target, const void* source, const Options& o);
Status mergeStruct(const reflect::Type& t, void* target, const void* source, const Options& o);
Status mergePtr(const reflect::Type& t, void* target, const void* source, const Options& o);

// Matches list elements by the value of one record field (found through embedded records).
struct mergeSliceByField {
  std::string field;
  Status merge(const reflect::Type& t, void* target, const void* source, const Options& o) const;
  MergeFunc Func() const;
};

// Merges list elements position by position and appends the rest.
struct mergeSliceByIndex {
  Status merge(const reflect::Type& t, void* target, const void* source, const Options& o) const;
  MergeFunc Func() const;
};

// The recursive step: merges source into target, both of type `t`.
Status merge(const reflect::Type& t, void* target, const void* source, const Options& o);

// No value: an absent box, optional, list, map or byte string.
bool isEmpty(const reflect::Type& t, const void* v);
// The zero value of the default decision.
bool isZero(const reflect::Type& t, const void* v);

// Locates a field by name in a record type, directly or through embedded records. The result
// maps a record to the field's address.
struct FieldPath {
  const reflect::Type* type = nullptr;  // the field's type
  std::vector<const reflect::FieldInfo*> steps;
  const void* Of(const void* record) const;
};
std::optional<FieldPath> FindField(const reflect::Type& record, std::string_view name);

// Merges with explicit run-time types, in place; a type mismatch is an error. `source` may
// be null. On failure, what was merged before it stays merged.
Status MergeValue(const reflect::Type& target_type, void* target, const reflect::Type& source_type,
                  const void* source, const Options* options);

// Merges `source` into `*target`; `*target` is replaced only when the whole merge succeeds.
// A null source leaves the target unchanged.
template <class T>
Status Merge(T* target, const T* source, const Options* options = nullptr) {
  if (target == nullptr) return Fail("target can not be zero value");
  T merged = *target;
  Status r = MergeValue(reflect::TypeOf<T>(), &merged, reflect::TypeOf<T>(), source, options);
  if (r) *target = std::move(merged);
  return r;
}

template <class T>
Status Merge(T* target, const T& source, const Options* options = nullptr) {
  return Merge(target, &source, options);
}

}  // namespace trelvix::utils::merge
