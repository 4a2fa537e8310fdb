/*
 * Writes message records as JSON text and reads them back, choosing the treatment of each value at
 * compile time from its C++ type. Encoding runs from EncodeObject through EncodeMembers and
 * EncodeMember to EncodeValue, which calls EncodeObject again for a nested record; all append to
 * one string, which is left half written when a step fails. Decoding starts in Decode, and
 * DecodeObject, DecodeMember and DecodeValue call each other in the same way around one shared
 * Reader. A decoded value leaves the Reader behind it, ready for the next step. The first error
 * ends the run, and fields decoded before it keep their new values.
 */
#pragma once

// The typed JSON encoder and decoder, driven by the field tables: keys in declaration order,
// omission when empty, inline embedding, raw JSON passed through, bytes as base64, platform
// records by their own JSON form.

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/proto/field.h"
#include "platform/proto/wire.h"

namespace trelvix::json {

using proto::kDef;
using proto::OwnMessage;
using proto::PlatformMessage;
using proto::wire::IsBox;
using proto::wire::IsByteString;
using proto::wire::IsList;
using proto::wire::IsMap;
using proto::wire::IsOptional;

// An optional record of ours, which may stand inline.
template <class T>
concept BoxedRecord = IsBox<T>::value && OwnMessage<typename T::value_type>;

// Where a value sits, for error texts: "ProtoPort.port".
struct Where {
  std::string_view message;
  std::string_view key;
};

// Builds the type name for error texts from the outside in: a map of lists of std::int64_t gives
// "map[string][]int64", an optional bool gives "*bool". A type that fits no branch is called
// "object".
template <class T>
std::string GoTypeName() {
  if constexpr (::trelvix::proto::kIsText<T>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "bool";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "int32";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "uint32";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "uint64";
  else if constexpr (std::is_same_v<T, proto::RawJSON>)
    return "json.RawMessage";
  else if constexpr (std::is_same_v<T, proto::Bytes>)
    return "[]uint8";
  else if constexpr (IsOptional<T>::value)
    return "*" + GoTypeName<typename T::value_type>();
  else if constexpr (IsBox<T>::value)
    return "*" + GoTypeName<typename T::value_type>();
  else if constexpr (IsList<T>::value)
    return "[]" + GoTypeName<typename T::value_type>();
  else if constexpr (IsMap<T>::value)
    return "map[string]" + GoTypeName<typename T::mapped_type>();
  else if constexpr (OwnMessage<T>)
    return std::string(kDef<T>.name);
  else
    return "object";
}

// Judges the kind from the first character alone. The callers here run RawValue() over the value
// first, so what reaches the default branch is a minus sign or a digit, not stray text.
inline const char* JsonKind(char c) {
  switch (c) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// T is the type the error names and has to be given explicitly. A failing list element is reported
// with the element's type but the key of the whole field.
template <class T>
Error TypeError(std::string_view what, const Where& w) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what,
                           w.message, w.key, GoTypeName<T>()));
}

// ---- encoding ----

template <class M>
Status EncodeObject(std::string& out, const M& m);

// Decides what kOmitEmpty leaves out. Optionals and boxes are empty when absent, whatever they
// could hold: an optional holding 0 is still written as 0, while a plain 0 is dropped.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (::trelvix::proto::kIsText<T>)
    return v.empty();
  else if constexpr (proto::kIsScalar<T>)
    return v == T{};
  else if constexpr (IsOptional<T>::value || IsBox<T>::value)
    return !v.has_value();
  else if constexpr (IsByteString<T>::value || IsList<T>::value || IsMap<T>::value)
    return v.empty();
  else
    return false;  // records held by value are never left out
}

template <class T>
void AppendNumber(std::string& out, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else {
    // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so the buffer
    // holds them and r.ec needs no test. to_chars writes no terminator, hence the append up to
    // r.ptr.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

// The first branch that fits T is the one compiled, so Bytes and RawJSON are handled before the
// general box, list and map forms. On failure `out` keeps what was appended so far and must be
// discarded. `w` is passed down unchanged, so an error inside a list or map names the field that
// holds it.
template <class T>
Status EncodeValue(std::string& out, const T& v, const Where& w) {
  if constexpr (::trelvix::proto::kIsText<T>) {
    AppendString(out, v);
  } else if constexpr (proto::kIsScalar<T>) {
    AppendNumber(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v)
      out += "null";
    else
      return EncodeValue(out, *v, w);  // a number, or a text (*string)
  } else if constexpr (std::is_same_v<T, proto::Bytes>) {
    if (v.IsNil()) {
      out += "null";
    } else {
      out += '"';
      AppendBase64(out, v.view());
      out += '"';
    }
  } else if constexpr (std::is_same_v<T, proto::RawJSON>) {
    // An absent or empty raw value has no JSON text of its own: null.
    if (v.empty()) {
      out += "null";
    } else if (auto st = AppendCompact(out, v.view()); !st) {
      return Fail(fmt::format("json: invalid raw JSON in field {}.{}: {}", w.message, w.key,
                              st.error().What()));
    }
  } else if constexpr (IsBox<T>::value) {
    if (!v)
      out += "null";
    else
      return EncodeValue(out, *v, w);
  } else if constexpr (IsList<T>::value) {
    // Nil and empty are told apart: a nil list gives null, an empty one []. Maps below do the same
    // with null and {}.
    if (v.IsNil()) {
      out += "null";
      return {};
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      if (auto st = EncodeValue(out, e, w); !st) return st;
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    if (v.IsNil()) {
      out += "null";
      return {};
    }
    out += '{';
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ',';
      first = false;
      AppendString(out, k);
      out += ':';
      if (auto st = EncodeValue(out, val, w); !st) return st;
    }
    out += '}';
  } else if constexpr (OwnMessage<T>) {
    return EncodeObject(out, v);
  } else {
    static_assert(PlatformMessage<T>);
    using R = decltype(v.AppendJSON(out));
    if constexpr (std::is_void_v<R>) {
      v.AppendJSON(out);
    } else {
      if (auto st = v.AppendJSON(out); !st) return st;
    }
  }
  return {};
}

template <class M>
Status EncodeMembers(std::string& out, const M& m, bool& first);

// One member of a record named `message`, unless it is left out.
template <class T>
Status EncodeMember(std::string& out, const proto::FieldInfo& f, const T& v,
                    std::string_view message, bool& first) {
  if (f.Has(proto::kNoJSON)) return {};
  // An inline record adds its members to the object already open, without a key or braces. kInline
  // is a run-time flag, so the type is tested at compile time first: EncodeMembers can only be
  // built for records.
  if constexpr (OwnMessage<T>) {
    if (f.Has(proto::kInline)) return EncodeMembers(out, v, first);
  }
  if constexpr (BoxedRecord<T>) {
    if (f.Has(proto::kInline)) {  // an absent inline record writes nothing
      if (v) return EncodeMembers(out, *v, first);
      return {};
    }
  }
  // Has to come before the comma: a member left out must neither write a separator nor change
  // `first`.
  if (f.Has(proto::kOmitEmpty) && IsEmptyValue(v)) return {};
  if (!first) out += ',';
  first = false;
  AppendString(out, f.json);
  out += ':';
  return EncodeValue(out, v, Where{message, f.json});
}

// The members of `m` (and of its inline records, at their place), separated by commas.
template <class M>
Status EncodeMembers(std::string& out, const M& m, bool& first) {
  // `first` belongs to the enclosing object and is shared with its inline records. A field a, an
  // inline record holding b, then a field c give "a":1,"b":2,"c":3 with commas right across the
  // borders.
  Status st;
  proto::ForEachField<M>([&](const auto& f) {
    // Once a field has failed, the test of `st` turns the remaining calls into no-ops and
    // preserves the first error.
    if (st) st = EncodeMember(out, f, f.Get(m), kDef<M>.name, first);
  });
  return st;
}

template <class M>
Status EncodeObject(std::string& out, const M& m) {
  out += '{';
  bool first = true;
  if (auto st = EncodeMembers(out, m, first); !st) return st;
  out += '}';
  return {};
}

// ---- decoding ----

template <class M>
Status DecodeObject(Reader& r, M& m);

// Accepts a literal only if T can hold it completely. For 4294967296 into uint32 from_chars
// reports overflow; for 1.5 or 1e3 it stops after the 1, short of the end; a minus sign is refused
// for an unsigned type. Each case becomes a type error quoting the number, and `out` keeps its old
// value.
template <class T>
Status DecodeInteger(Reader& r, T& out, const Where& w) {
  auto lit = r.ReadNumber();
  if (!lit) return std::unexpected(lit.error());
  T v{};
  auto res = std::from_chars(lit->data(), lit->data() + lit->size(), v);
  if (res.ec != std::errc() || res.ptr != lit->data() + lit->size()) {
    return std::unexpected(TypeError<T>(fmt::format("number {}", *lit), w));
  }
  out = v;
  return {};
}

// A value whose first character `c` does not fit T: the value is skipped so the error names
// its kind, or the text ends where a value should begin.
template <class T>
Status Mismatch(Reader& r, char c, const Where& w) {
  if (c == '\0') return std::unexpected(r.SyntaxError("looking for beginning of value"));
  if (auto raw = r.RawValue(); !raw) return std::unexpected(raw.error());
  return std::unexpected(TypeError<T>(JsonKind(c), w));
}

// Merges one value into `v`. null leaves texts, scalars and records of ours held by value as they
// are, but resets optionals and boxes and makes bytes, lists and maps nil. `c` is a look ahead:
// only white space has been consumed, so each branch still reads from the first character. Nested
// containers recurse, within the Reader's nesting limit.
template <class T>
Status DecodeValue(Reader& r, T& v, const Where& w) {
  const char c = r.Peek();
  if constexpr (std::is_same_v<T, std::string>) {
    if (c == 'n') return r.ReadLiteral("null");
    if (c != '"') return Mismatch<T>(r, c, w);
    return r.ReadString(v);
  } else if constexpr (std::is_same_v<T, ::trelvix::proto::Text>) {
    if (c == 'n') return r.ReadLiteral("null");
    if (c != '"') return Mismatch<T>(r, c, w);
    // Backs the view when the text has escapes or non-ASCII bytes, so it must live until assign()
    // is done.
    std::string scratch;
    auto text = r.ReadStringView(scratch);
    if (!text) return std::unexpected(text.error());
    v.assign(*text);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c == 'n') return r.ReadLiteral("null");
    if (c == 't') {
      v = true;
      return r.ReadLiteral("true");
    }
    if (c == 'f') {
      v = false;
      return r.ReadLiteral("false");
    }
    return Mismatch<T>(r, c, w);
  } else if constexpr (proto::kIsScalar<T>) {
    if (c == 'n') return r.ReadLiteral("null");
    if (c != '-' && (c < '0' || c > '9')) return Mismatch<T>(r, c, w);
    return DecodeInteger(r, v, w);
  } else if constexpr (IsOptional<T>::value) {
    if (c == 'n') {
      v.reset();
      return r.ReadLiteral("null");
    }
    typename T::value_type x{};
    if (auto st = DecodeValue(r, x, w); !st) return st;
    v = x;
    return {};
  } else if constexpr (std::is_same_v<T, proto::RawJSON>) {
    auto raw = r.RawValue();
    if (!raw) return std::unexpected(raw.error());
    v.assign(*raw);
    return {};
  } else if constexpr (std::is_same_v<T, proto::Bytes>) {
    if (c == 'n') {
      v.SetNil();
      return r.ReadLiteral("null");
    }
    if (c != '"') return Mismatch<T>(r, c, w);
    std::string text;
    if (auto st = r.ReadString(text); !st) return st;
    auto bytes = DecodeBase64(text);
    if (!bytes) {
      return Fail(fmt::format("json: field {}.{}: {}", w.message, w.key, bytes.error().What()));
    }
    v.assign(std::string_view(*bytes));
    return {};
  } else if constexpr (IsBox<T>::value) {
    if (c == 'n') {
      v.reset();
      return r.ReadLiteral("null");
    }
    if constexpr (OwnMessage<typename T::value_type>) {
      // Tested before Ensure(), so a value of the wrong kind is reported against the pointer type,
      // as in *Name, and leaves the box as it was.
      if (c != '{') return Mismatch<T>(r, c, w);
    }
    return DecodeValue(r, v.Ensure(), w);
  } else if constexpr (IsList<T>::value) {
    if (c == 'n') {
      v.SetNil();
      return r.ReadLiteral("null");
    }
    if (c != '[') return Mismatch<T>(r, c, w);
    if (auto st = r.BeginArray(); !st) return st;
    // Lists are replaced, not merged: [1,2] read over 7,8,9 leaves 1,2. Clearing waits until '['
    // has been read, so a mismatch keeps the old elements.
    v.clear();
    for (;;) {
      auto more = r.NextElement();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto st = DecodeValue(r, v.emplace_back(), w); !st) return st;
    }
  } else if constexpr (IsMap<T>::value) {
    if (c == 'n') {
      v.SetNil();
      return r.ReadLiteral("null");
    }
    if (c != '{') return Mismatch<T>(r, c, w);
    if (auto st = r.BeginObject(); !st) return st;
    v.Ensure();
    std::string key;
    for (;;) {
      auto more = r.NextMember(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      // Fresh for each member, so a repeated key takes its last value whole:
      // {"k":{"a":1},"k":{"b":2}} keeps b and not a.
      typename T::mapped_type val{};
      if (auto st = DecodeValue(r, val, w); !st) return st;
      v.insert_or_assign(key, std::move(val));
    }
  } else if constexpr (OwnMessage<T>) {
    if (c == 'n') return r.ReadLiteral("null");
    if (c != '{') return Mismatch<T>(r, c, w);
    return DecodeObject(r, v);
  } else {
    static_assert(PlatformMessage<T>);
    auto raw = r.RawValue();
    if (!raw) return std::unexpected(raw.error());
    if (auto st = v.ReadJSON(*raw); !st) {
      return Fail(fmt::format("json: field {}.{}: {}", w.message, w.key, st.error().What()));
    }
    return {};
  }
}

// Whether `key` names a field of M or of its inline records.
template <class M>
bool KnowsKey(std::string_view key) {
  // Follows the same matching rules as DecodeMember but touches neither reader nor record, so the
  // caller can ask before it creates an absent inline box.
  bool known = false;
  proto::ForEachField<M>([&](const auto& f) {
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    if (known || f.Has(proto::kNoJSON)) return;
    if (!f.Has(proto::kInline)) {
      known = f.json == key;
    } else if constexpr (OwnMessage<T>) {
      known = KnowsKey<T>(key);
    } else if constexpr (BoxedRecord<T>) {
      known = KnowsKey<typename T::value_type>(key);
    }
  });
  return known;
}

// Decodes the member `key` into `m` when it names one of its fields, direct fields before
// those of inline records. An optional inline record is created by the first of its keys.
// Returns false for an unknown key.
template <class M>
bool DecodeMember(Reader& r, M& m, std::string_view key, Status& st) {
  // Returning true means the key was found, not that its value was good: a decoding failure is in
  // `st`. On false the reader still stands before the value, which the caller has to skip.
  bool done = false;
  proto::ForEachField<M>([&](const auto& f) {
    // Keys are compared byte for byte, so case matters, and `done` lets the first declared field
    // win if two share a key.
    if (done || f.Has(proto::kNoJSON) || f.Has(proto::kInline) || f.json != key) return;
    done = true;
    st = DecodeValue(r, f.Get(m), Where{kDef<M>.name, f.json});
  });
  if (done) return true;
  // Reached only when no direct field matched, so an outer field hides one of the same name in an
  // inline record, even an inline record declared earlier.
  proto::ForEachField<M>([&](const auto& f) {
    using T = typename std::remove_cvref_t<decltype(f)>::Type;
    if constexpr (OwnMessage<T>) {
      if (!done && f.Has(proto::kInline)) done = DecodeMember(r, f.Get(m), key, st);
    } else if constexpr (BoxedRecord<T>) {
      // KnowsKey goes first because Ensure() would otherwise create the box for a key that belongs
      // elsewhere, and an absent record would turn into a present one.
      if (!done && f.Has(proto::kInline) && KnowsKey<typename T::value_type>(key)) {
        done = DecodeMember(r, f.Get(m).Ensure(), key, st);
      }
    }
  });
  return done;
}

template <class M>
Status DecodeObject(Reader& r, M& m) {
  if (auto st = r.BeginObject(); !st) return st;
  std::string key;
  for (;;) {
    auto more = r.NextMember(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    Status st;
    if (!DecodeMember(r, m, key, st)) {
      // The value is still scanned, so bad syntax or too deep nesting under an unknown key fails
      // the whole decode.
      auto raw = r.RawValue();  // unknown keys are ignored
      if (!raw) return std::unexpected(raw.error());
    }
    if (!st) return st;
  }
}

// Decodes one JSON document (an object or null) into `m`, merging.
template <class M>
Status Decode(std::string_view text, M& m) {
  Reader r(text);
  char c = r.Peek();
  Status st;
  if (c == 'n') {
    st = r.ReadLiteral("null");
  } else if (c == '{') {
    st = DecodeObject(r, m);
  } else {
    if (c == '\0') return Fail("unexpected end of JSON input");
    auto raw = r.RawValue();
    if (!raw) return std::unexpected(raw.error());
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", JsonKind(c),
                            kDef<M>.name));
  }
  if (!st) return st;
  // The document must be the whole text: in {} {} the second opening brace is an error, while
  // trailing white space is passed over by AtEnd().
  if (!r.AtEnd()) return std::unexpected(r.SyntaxError("after top-level value"));
  return {};
}

}  // namespace trelvix::json
