#pragma once

// Run-time type information of messages, built from the field tables: exact type identity,
// kind, fields in declaration order, and access to pointers, lists and maps. The merge engine
// and the structural comparison work on it without knowing the message types.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "platform/proto/field.h"
#include "platform/proto/wire.h"

namespace trelvix::reflect {

enum class Kind {
  kString, kBool, kInt32, kUint32, kInt64, kUint64,
  kBytes,     // proto::Bytes
  kRawJSON,   // proto::RawJSON
  kOptional,  // std::optional of a number or boolean
  kPtr,       // proto::Box
  kList,      // proto::List
  kMap,       // proto::Map (text keys)
  kStruct,    // a message of ours
  kPlatform,  // a platform record (Quantity, ...): opaque, compared by ==
};

struct Type;
using TypeFn = const Type& (*)();

struct FieldInfo {
  std::string_view name;  // Go-style name
  std::string_view json;  // JSON key ("" when none or inline)
  bool exported;
  bool embedded;
  bool inline_json;
  bool omitempty;
  TypeFn type;
  void* (*addr)(void* msg);
};

struct Type {
  std::string_view name;
  Kind kind;
  std::type_index id;
  std::vector<FieldInfo> fields;  // kStruct, in declaration order
  TypeFn elem = nullptr;          // kPtr, kList, kMap value, kOptional
  bool (*is_zero)(const void*);   // the zero value (absent, empty text, 0, ...)
  bool (*is_empty)(const void*);  // empty in the JSON sense (omitted when empty)
  bool (*equal)(const void*, const void*);
  void (*reset)(void*);
  void (*assign)(void* dst, const void* src);  // deep copy
  // kString (a Text or a std::string)
  std::string_view (*text)(const void*) = nullptr;
  void (*set_text)(void*, std::string_view) = nullptr;
  // kPtr
  bool (*is_nil)(const void*) = nullptr;
  void* (*deref)(void*) = nullptr;   // nullptr when absent
  void* (*ensure)(void*) = nullptr;  // creates an empty value when absent
  void (*set_nil)(void*) = nullptr;
  // kList
  std::size_t (*len)(const void*) = nullptr;
  void* (*index)(void*, std::size_t) = nullptr;
  void* (*append)(void*) = nullptr;
  // kList and kMap: absent or present
  bool (*is_null)(const void*) = nullptr;
  // kMap
  std::vector<std::string> (*keys)(const void*) = nullptr;  // ascending
  void* (*find)(void*, std::string_view) = nullptr;
  void* (*insert)(void*, std::string_view) = nullptr;  // the value under key, created empty
  bool (*erase)(void*, std::string_view) = nullptr;

  // A field by its Go-style name; embedded records are found by their type's name.
  const FieldInfo* FieldByName(std::string_view n) const {
    for (const auto& f : fields) {
      if (f.name == n) return &f;
    }
    return nullptr;
  }
};

template <class T>
const Type& TypeOf();

namespace internal {

using proto::wire::IsBox;
using proto::wire::IsList;
using proto::wire::IsMap;
using proto::wire::IsOptional;

template <class T>
constexpr Kind KindOf() {
  if constexpr (::trelvix::proto::kIsText<T>) return Kind::kString;
  else if constexpr (std::is_same_v<T, bool>) return Kind::kBool;
  else if constexpr (std::is_same_v<T, std::int32_t>) return Kind::kInt32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return Kind::kUint32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return Kind::kInt64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return Kind::kUint64;
  else if constexpr (std::is_same_v<T, proto::Bytes>) return Kind::kBytes;
  else if constexpr (std::is_same_v<T, proto::RawJSON>) return Kind::kRawJSON;
  else if constexpr (IsOptional<T>::value) return Kind::kOptional;
  else if constexpr (IsBox<T>::value) return Kind::kPtr;
  else if constexpr (IsList<T>::value) return Kind::kList;
  else if constexpr (IsMap<T>::value) return Kind::kMap;
  else if constexpr (proto::OwnMessage<T>) return Kind::kStruct;
  else return Kind::kPlatform;
}

template <class T>
std::string_view NameOf() {
  if constexpr (proto::OwnMessage<T>) return proto::kDef<T>.name;
  else if constexpr (::trelvix::proto::kIsText<T>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, proto::Bytes>) return "[]byte";
  else if constexpr (std::is_same_v<T, proto::RawJSON>) return "RawJSON";
  else return typeid(T).name();
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (IsOptional<T>::value || IsBox<T>::value) return !v.has_value();
  else if constexpr (IsList<T>::value || IsMap<T>::value || proto::wire::IsByteString<T>::value)
    return v.IsNil();
  else return v == T{};
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (IsList<T>::value || IsMap<T>::value || proto::wire::IsByteString<T>::value)
    return v.empty();
  else if constexpr (proto::OwnMessage<T> || (!proto::kIsScalar<T> && !IsOptional<T>::value &&
                                              !IsBox<T>::value && !::trelvix::proto::kIsText<T>))
    return false;  // records held by value are never empty in the JSON sense
  else return IsZero(v);
}

template <class T>
Type Build() {
  Type t{NameOf<T>(),
         KindOf<T>(),
         std::type_index(typeid(T)),
         {},
         nullptr,
         [](const void* p) { return IsZero(*static_cast<const T*>(p)); },
         [](const void* p) { return IsEmpty(*static_cast<const T*>(p)); },
         [](const void* a, const void* b) { return *static_cast<const T*>(a) == *static_cast<const T*>(b); },
         [](void* p) { *static_cast<T*>(p) = T{}; },
         [](void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); }};
  if constexpr (proto::kIsText<T>) {
    t.text = [](const void* p) { return std::string_view(*static_cast<const T*>(p)); };
    t.set_text = [](void* p, std::string_view v) { *static_cast<T*>(p) = T(v); };
  } else if constexpr (proto::OwnMessage<T>) {
    proto::ForEachField<T>([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      t.fields.push_back(FieldInfo{
          f.name, f.Has(proto::kInline) ? std::string_view() : f.json, true, f.Has(proto::kEmbed),
          f.Has(proto::kInline), f.Has(proto::kOmitEmpty), &TypeOf<typename F::Type>,
          [](void* m) -> void* { return &F::Get(*static_cast<T*>(m)); }});
    });
  } else if constexpr (IsOptional<T>::value || IsBox<T>::value) {
    using E = typename T::value_type;
    t.elem = &TypeOf<E>;
    t.is_nil = [](const void* p) { return !static_cast<const T*>(p)->has_value(); };
    t.deref = [](void* p) -> void* {
      auto* v = static_cast<T*>(p);
      return v->has_value() ? static_cast<void*>(&**v) : nullptr;
    };
    t.ensure = [](void* p) -> void* {
      auto* v = static_cast<T*>(p);
      if constexpr (IsBox<T>::value) return &v->Ensure();
      else {
        if (!v->has_value()) v->emplace();
        return &**v;
      }
    };
    t.set_nil = [](void* p) { static_cast<T*>(p)->reset(); };
  } else if constexpr (IsList<T>::value) {
    t.elem = &TypeOf<typename T::value_type>;
    t.len = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.index = [](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    t.append = [](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); };
    t.is_null = [](const void* p) { return static_cast<const T*>(p)->IsNil(); };
  } else if constexpr (IsMap<T>::value) {
    t.elem = &TypeOf<typename T::mapped_type>;
    t.is_null = [](const void* p) { return static_cast<const T*>(p)->IsNil(); };
    t.keys = [](const void* p) {
      std::vector<std::string> k;
      for (const auto& [key, v] : *static_cast<const T*>(p)) k.push_back(key);
      return k;
    };
    t.find = [](void* p, std::string_view k) -> void* {
      auto* m = static_cast<T*>(p);
      auto it = m->find(k);
      return it == m->end() ? nullptr : &it->second;
    };
    t.insert = [](void* p, std::string_view k) -> void* { return &(*static_cast<T*>(p))[k]; };
    t.erase = [](void* p, std::string_view k) { return static_cast<T*>(p)->erase(k) > 0; };
  }
  return t;
}

}  // namespace internal

template <class T>
const Type& TypeOf() {
  static const Type t = internal::Build<T>();
  return t;
}

// Deep equality of two values of one type.
inline bool DeepEqual(const Type& t, const void* a, const void* b) { return t.equal(a, b); }

}  // namespace trelvix::reflect
