#pragma once

// The merge engine: merges one message into another of its type, driven by the field table,
// by the protobuf merge rules. Values that the source would write replace (texts, numbers,
// byte strings), records merge field by field, lists append, map entries replace those of
// the same key. Where the source has nothing to say (an empty or absent list or map, an
// absent record, a platform record with an empty encoding such as an unset time) the
// destination keeps its state, absent or present and empty.

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/proto/box.h"
#include "platform/proto/bytes.h"
#include "platform/proto/field.h"
#include "platform/proto/list.h"
#include "platform/proto/map.h"
#include "platform/proto/wire.h"

namespace trelvix::proto::merge {

template <class M>
void Merge(M& dst, const M& src);

// A platform record has no field table here: its own encoding merged into the destination,
// as the wire form defines a merge. An empty encoding (a zero time) carries no field, so it
// changes nothing; decoding it would reset the destination instead.
template <class T>
void MergePlatform(T& dst, const T& src) {
  if (src.Size() == 0) return;
  std::vector<std::uint8_t> buf(src.Size());
  auto n = src.MarshalToSizedBuffer(std::span<std::uint8_t>(buf));
  if (n && *n == buf.size() && dst.Unmarshal(std::span<const std::uint8_t>(buf))) return;
  dst = src;  // not expected: the record cannot read its own encoding
}

template <class T>
void MergeRecord(T& dst, const T& src) {
  if constexpr (OwnMessage<T>) {
    Merge(dst, src);
  } else {
    static_assert(PlatformMessage<T>, "field type without a merge");
    MergePlatform(dst, src);
  }
}

template <class T>
void MergeValue(T& dst, const T& src, std::uint32_t flags) {
  using wire::IsBox;
  using wire::IsByteString;
  using wire::IsList;
  using wire::IsMap;
  using wire::IsOptional;
  if constexpr (kIsScalar<T>) {
    if (src != T{}) dst = src;
  } else if constexpr (::trelvix::proto::kIsText<T>) {
    if (!src.empty()) dst = src;
  } else if constexpr (IsByteString<T>::value) {
    // A proto2 byte string has presence; a proto3 one says something only when not empty.
    if ((flags & kAlwaysWire) ? src.has_value() : !src.empty()) dst = src;
  } else if constexpr (IsOptional<T>::value) {
    if (src.has_value()) dst = src;
  } else if constexpr (IsBox<T>::value) {
    if (src) MergeRecord(dst.Ensure(), *src);
  } else if constexpr (IsList<T>::value) {
    if (src.empty()) return;
    dst.reserve(dst.size() + src.size());
    for (const auto& e : src) dst.push_back(e);  // an absent element stays absent
  } else if constexpr (IsMap<T>::value) {
    if (src.empty()) return;
    for (const auto& [k, v] : src) dst.insert_or_assign(k, v);  // replaced whole, not merged
  } else {
    MergeRecord(dst, src);  // held by value: always merged
  }
}

template <class M>
void Merge(M& dst, const M& src) {
  if (&dst == &src) {
    const M copy = src;  // lists would append to themselves while read
    Merge(dst, copy);
    return;
  }
  ForEachField<M>([&](const auto& f) { MergeValue(f.Get(dst), f.Get(src), f.flags); });
}

}  // namespace trelvix::proto::merge
