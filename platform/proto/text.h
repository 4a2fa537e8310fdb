#pragma once

// The text form (String) and the plain value form of messages, driven by the field tables.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/proto/box.h"
#include "platform/proto/bytes.h"
#include "platform/proto/field.h"
#include "platform/proto/list.h"
#include "platform/proto/map.h"
#include "platform/proto/wire.h"

namespace trelvix::proto::text {

using wire::IsBox;
using wire::IsByteString;
using wire::IsList;
using wire::IsMap;
using wire::IsOptional;

// Replaces the first occurrence of `from` in `s` by `to`.
inline void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty() || to.empty() || from == to) return;  // empty: same package
  auto pos = s.find(from);
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
}
inline void RemoveFirstAmp(std::string& s) {
  auto pos = s.find('&');
  if (pos != std::string::npos) s.erase(pos, 1);
}

template <class T>
void AppendNumber(std::string& out, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

template <class Tag>
void AppendByteList(std::string& out, const ByteString<Tag>& b) {
  out += '[';
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    AppendNumber(out, static_cast<unsigned>(b[i]));
  }
  out += ']';
}

template <class T>
concept HasPlainValue = requires(const T& t, std::string& s) { t.PlainValue(s); };

template <class M>
void AppendText(std::string& out, const M& m);
template <class T>
void AppendPlain(std::string& out, const T& v);

template <class M>
std::string TextOf(const M& m) {
  std::string s;
  AppendText(s, m);
  return s;
}

template <class T>
std::string_view TypeLabel(std::string_view type_name, std::string_view qualified) {
  if (!qualified.empty()) return qualified;
  if (!type_name.empty()) return type_name;
  if constexpr (OwnMessage<T>) return kDef<T>.name;
  return {};
}

// The label of a map's value type in its opener.
template <class V>
std::string MapValueLabel(std::string_view type_name, std::string_view qualified) {
  if constexpr (::trelvix::proto::kIsText<V>) return "string";
  else if constexpr (std::is_same_v<V, RawJSON>) return "encoding_json.RawMessage";
  else if constexpr (std::is_same_v<V, Bytes>) return "[]byte";
  else if constexpr (IsBox<V>::value)
    return "*" + std::string(TypeLabel<typename V::value_type>(type_name, qualified));
  else return std::string(TypeLabel<V>(type_name, qualified));
}

// A platform record's own text form.
template <class T>
std::string PlatformText(const T& v) {
  return v.String();
}

template <class T>
void AppendPlain(std::string& out, const T& v) {
  if constexpr (::trelvix::proto::kIsText<T>) {
    out += v;
  } else if constexpr (kIsScalar<T>) {
    AppendNumber(out, v);
  } else if constexpr (IsByteString<T>::value) {
    AppendByteList(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "<nil>";
    } else {
      // The location of the value's storage, as a generic printer shows a pointer.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(&*v), 16);
      out += "0x";
      out.append(buf, r.ptr);
    }
  } else if constexpr (IsBox<T>::value) {
    using E = typename T::value_type;
    if (!v) out += OwnMessage<E> ? "nil" : "<nil>";
    else if constexpr (OwnMessage<E>) AppendText(out, *v);
    else out += PlatformText(*v);
  } else if constexpr (IsList<T>::value) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      AppendPlain(out, e);
    }
    out += ']';
  } else if constexpr (IsMap<T>::value) {
    out += "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      AppendPlain(out, val);
    }
    out += ']';
  } else if constexpr (OwnMessage<T>) {
    out += '{';
    bool first = true;
    ForEachField<T>([&](const auto& f) {
      if (!first) out += ' ';
      first = false;
      AppendPlain(out, f.Get(v));
    });
    out += '}';
  } else if constexpr (HasPlainValue<T>) {
    v.PlainValue(out);
  } else {
    out += PlatformText(v);
  }
}

// A record held by value: same file prints its text form without the opening "&"; another
// file or the platform prints the plain value form with the type name qualified and the
// first "&" removed.
template <class T>
void AppendRecord(std::string& out, const T& v, const FieldInfo& f) {
  std::string s;
  if constexpr (OwnMessage<T>) {
    if (f.Has(kSameFile)) {
      AppendText(s, v);
      RemoveFirstAmp(s);
      out += s;
      return;
    }
  }
  AppendPlain(s, v);
  ReplaceFirst(s, f.type_name, f.qualified);
  RemoveFirstAmp(s);
  out += s;
}

template <class T>
void AppendFieldValue(std::string& out, const FieldInfo& f, const T& v) {
  if constexpr (::trelvix::proto::kIsText<T> || kIsScalar<T> || IsByteString<T>::value) {
    if (f.Has(kSecret)) out += "***";
    else AppendPlain(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      out += "nil";
    } else {
      out += '*';
      AppendPlain(out, *v);
    }
  } else if constexpr (IsBox<T>::value) {
    using E = typename T::value_type;
    std::string s;
    if constexpr (OwnMessage<E>) {
      if (v) AppendText(s, *v);
      else s = "nil";
    } else {
      s = v ? PlatformText(*v) : std::string("<nil>");
    }
    ReplaceFirst(s, f.type_name, f.qualified);
    out += s;
  } else if constexpr (IsList<T>::value) {
    using E = typename T::value_type;
    if constexpr (IsBox<E>::value) {
      out += "[]*";
      out += TypeLabel<typename E::value_type>(f.type_name, f.qualified);
      out += '{';
      for (const auto& e : v) {
        std::string s;
        if (!e) s = "nil";
        else if constexpr (OwnMessage<typename E::value_type>) AppendText(s, *e);
        else s = PlatformText(*e);
        ReplaceFirst(s, f.type_name, f.qualified);
        out += s;
        out += ',';
      }
      out += '}';
    } else if constexpr (OwnMessage<E> || PlatformMessage<E>) {
      out += "[]";
      out += TypeLabel<E>(f.type_name, f.qualified);
      out += '{';
      for (const auto& e : v) {
        AppendRecord(out, e, f);
        out += ',';
      }
      out += '}';
    } else {
      AppendPlain(out, v);
    }
  } else if constexpr (IsMap<T>::value) {
    out += "map[string]";
    out += MapValueLabel<typename T::mapped_type>(f.type_name, f.qualified);
    out += '{';
    for (const auto& [k, val] : v) {
      out += k;
      out += ": ";
      if (f.Has(kSecret)) out += "***";
      else AppendPlain(out, val);
      out += ',';
    }
    out += '}';
  } else {
    AppendRecord(out, v, f);
  }
}

template <class M>
void AppendText(std::string& out, const M& m) {
  out += '&';
  out += kDef<M>.name;
  out += '{';
  ForEachField<M>([&](const auto& f) {
    out += f.name;
    out += ':';
    AppendFieldValue(out, f, f.Get(m));
    out += ',';
  });
  out += '}';
}

}  // namespace trelvix::proto::text
