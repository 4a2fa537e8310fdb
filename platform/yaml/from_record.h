#pragma once

// The generic value of a typed record made straight from its fields, without writing its
// JSON form and reading it back: the same value ParseJSON(record.MarshalJSON()) gives,
// key by key. The field tables drive it as they drive the JSON encoder (keys, omission when
// empty, inline records, raw JSON), so the two cannot disagree on what a record shows.
// Include only where a record is turned into a document: it pulls in the typed codec.

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json/codec.h"
#include "platform/yaml/value.h"

namespace trelvix::yaml {
namespace from_record {

// A text as the JSON form reads back: invalid UTF-8 becomes U+FFFD. Plain ASCII needs no
// work; anything else takes the JSON writer and reader, which settle every byte.
inline Status Text(std::string_view s, std::string& out) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    out.assign(s);
    return {};
  }
  std::string quoted;
  json::AppendString(quoted, s);
  json::Reader r(quoted);
  out.clear();
  return r.ReadString(out);
}

// The value of a piece of JSON text, as it reads inside the whole record's text.
inline Result<Value> Parsed(std::string_view json_text) { return ParseJSON(json_text); }

template <class M>
Status Members(const M& m, std::vector<Member>& out);

template <class T>
Result<Value> Of(const T& v) {
  if constexpr (::trelvix::proto::kIsText<T>) {
    std::string s;
    if (auto st = Text(std::string_view(v), s); !st) return std::unexpected(st.error());
    return Value::String(std::move(s));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::Bool(v);
  } else if constexpr (proto::kIsScalar<T>) {
    // The decimal text of an integer reads back as the nearest float, which is the
    // conversion's result too.
    return Value::Number(static_cast<double>(v));
  } else if constexpr (json::IsOptional<T>::value) {
    if (!v) return Value();
    return Of(*v);
  } else if constexpr (std::is_same_v<T, proto::Bytes>) {
    if (v.IsNil()) return Value();
    std::string s;
    json::AppendBase64(s, v.view());
    return Value::String(std::move(s));
  } else if constexpr (std::is_same_v<T, proto::RawJSON>) {
    if (v.empty()) return Value();
    // The compact text is what the record's JSON form holds: checked and escaped alike.
    std::string compact;
    if (auto st = json::AppendCompact(compact, v.view()); !st) return std::unexpected(st.error());
    return Parsed(compact);
  } else if constexpr (json::IsBox<T>::value) {
    if (!v) return Value();
    return Of(*v);
  } else if constexpr (json::IsList<T>::value) {
    if (v.IsNil()) return Value();
    std::vector<Value> items;
    items.reserve(v.size());
    for (const auto& e : v) {
      Result<Value> item = Of(e);
      if (!item) return item;
      items.push_back(std::move(*item));
    }
    return Value::List(std::move(items));
  } else if constexpr (json::IsMap<T>::value) {
    if (v.IsNil()) return Value();
    std::vector<Member> entries;
    entries.reserve(v.size());
    for (const auto& [k, val] : v) {
      Member m;
      if (auto st = Text(std::string_view(k), m.key); !st) return std::unexpected(st.error());
      Result<Value> value = Of(val);
      if (!value) return value;
      m.value = std::move(*value);
      entries.push_back(std::move(m));
    }
    return Value::Map(std::move(entries));
  } else if constexpr (json::OwnMessage<T>) {
    std::vector<Member> entries;
    if (auto st = Members(v, entries); !st) return std::unexpected(st.error());
    return Value::Map(std::move(entries));
  } else {
    static_assert(json::PlatformMessage<T>);
    // Platform records (quantities, times) have their own JSON form: short, read as text.
    std::string text;
    using R = decltype(v.AppendJSON(text));
    if constexpr (std::is_void_v<R>) {
      v.AppendJSON(text);
    } else {
      if (auto st = v.AppendJSON(text); !st) return std::unexpected(st.error());
    }
    return Parsed(text);
  }
}

// The members of `m` and of its inline records, in the JSON form's order; Value::Map then
// settles order and repeated keys as a JSON reader does.
template <class M>
Status Members(const M& m, std::vector<Member>& out) {
  Status st;
  proto::ForEachField<M>([&](const auto& f) {
    if (!st || f.Has(proto::kNoJSON)) return;
    const auto& v = f.Get(m);
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (json::OwnMessage<T>) {
      if (f.Has(proto::kInline)) {
        st = Members(v, out);
        return;
      }
    }
    if constexpr (json::BoxedRecord<T>) {
      if (f.Has(proto::kInline)) {  // an absent inline record shows nothing
        if (v) st = Members(*v, out);
        return;
      }
    }
    if (f.Has(proto::kOmitEmpty) && json::IsEmptyValue(v)) return;
    Member member;
    if (st = Text(f.json, member.key); !st) return;
    Result<Value> value = Of(v);
    if (!value) {
      st = std::unexpected(value.error());
      return;
    }
    member.value = std::move(*value);
    out.push_back(std::move(member));
  });
  return st;
}

}  // namespace from_record

// The generic value of `record`, as ParseJSON reads its JSON form. Fails where writing or
// reading that form would fail, though not always with the same text.
template <class M>
Result<Value> ValueOfRecord(const M& record) {
  return from_record::Of(record);
}

}  // namespace trelvix::yaml
