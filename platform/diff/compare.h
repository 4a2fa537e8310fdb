#pragma once

// The structural comparison: walks two values of one message type along the field tables
// and lists where they differ, one text per difference:
//
//   <path>: <value of a> != <value of b>
//
// The path joins field names with dots; a map entry is "map[<key>]" and a list element
// "slice[<index>]" (e.g. "ObjectMeta.Finalizers.slice[0]: a != <no value>"). Values are in
// the plain value form of the text engine; a side that lacks the value shows one of the
// markers below. At a difference between absent and present containers the walk does not
// descend: "ObjectMeta.Labels: map[app:web] != <nil map>". Values of secret fields print
// as "***".

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/diff/options.h"
#include "platform/proto/field.h"
#include "platform/proto/text.h"

namespace trelvix::diff {

inline constexpr std::string_view kNoValue = "<no value>";
inline constexpr std::string_view kNilPointer = "<nil pointer>";
inline constexpr std::string_view kNilMap = "<nil map>";
inline constexpr std::string_view kNilSlice = "<nil slice>";
inline constexpr std::string_view kNoKey = "<does not have key>";
inline constexpr std::string_view kRedacted = "***";

namespace internal {

class Recorder {
 public:
  explicit Recorder(const Options& o) : o_(o) {}

  bool Full() const { return o_.max_diff != 0 && diffs_.size() >= o_.max_diff; }
  const Options& options() const { return o_; }

  void Push(std::string step) { path_.push_back(std::move(step)); }
  void Pop() { path_.pop_back(); }
  // Values saved while a secret scope is open are redacted.
  void EnterSecret() { ++secret_; }
  void LeaveSecret() { --secret_; }

  void Save(std::string_view a, std::string_view b);
  std::vector<std::string> Take() { return std::move(diffs_); }

 private:
  const Options& o_;
  std::vector<std::string> path_;
  std::vector<std::string> diffs_;
  int secret_ = 0;
};

template <class T>
std::string Plain(const T& v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return std::to_string(static_cast<unsigned>(v));  // an element of a byte string
  } else {
    std::string s;
    proto::text::AppendPlain(s, v);
    return s;
  }
}

template <class T>
void Walk(const T& a, const T& b, Recorder& r);

// Lists and byte strings: Go slices.
template <class L>
void WalkSlice(const L& a, const L& b, Recorder& r) {
  const bool an = a.IsNil(), bn = b.IsNil();
  if (r.options().nil_slices_are_empty) {
    if (an && !b.empty()) return r.Save(kNilSlice, Plain(b));
    if (!a.empty() && bn) return r.Save(Plain(a), kNilSlice);
  } else {
    if (an && !bn) return r.Save(kNilSlice, Plain(b));
    if (!an && bn) return r.Save(Plain(a), kNilSlice);
  }
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n && !r.Full(); ++i) {
    r.Push("slice[" + std::to_string(i) + "]");
    if (i < a.size() && i < b.size()) {
      Walk(a[i], b[i], r);
    } else if (i < a.size()) {
      r.Save(Plain(a[i]), kNoValue);
    } else {
      r.Save(kNoValue, Plain(b[i]));
    }
    r.Pop();
  }
}

template <class M>
void WalkMap(const M& a, const M& b, Recorder& r) {
  const bool an = a.IsNil(), bn = b.IsNil();
  if (r.options().nil_maps_are_empty) {
    if (an && !b.empty()) return r.Save(kNilMap, Plain(b));
    if (!a.empty() && bn) return r.Save(Plain(a), kNilMap);
  } else {
    if (an && !bn) return r.Save(kNilMap, Plain(b));
    if (!an && bn) return r.Save(Plain(a), kNilMap);
  }
  for (const auto& [key, av] : a) {
    if (r.Full()) return;
    r.Push("map[" + key + "]");
    if (auto it = b.find(key); it != b.end()) {
      Walk(av, it->second, r);
    } else {
      r.Save(Plain(av), kNoKey);
    }
    r.Pop();
  }
  for (const auto& [key, bv] : b) {
    if (r.Full()) return;
    if (a.find(key) != a.end()) continue;
    r.Push("map[" + key + "]");
    r.Save(kNoKey, Plain(bv));
    r.Pop();
  }
}

// Boxes and optional numbers: Go pointers. Both absent is equal.
template <class P>
void WalkPointer(const P& a, const P& b, Recorder& r) {
  // A box prints as its message's text form; an optional number as the number.
  auto shown = [](const P& p) {
    if constexpr (proto::text::IsOptional<P>::value)
      return Plain(*p);
    else
      return Plain(p);
  };
  if (!a.has_value() && !b.has_value()) return;
  if (!b.has_value()) return r.Save(shown(a), kNilPointer);
  if (!a.has_value()) return r.Save(kNilPointer, shown(b));
  Walk(*a, *b, r);
}

template <class T>
void Walk(const T& a, const T& b, Recorder& r) {
  using proto::text::IsBox;
  using proto::text::IsByteString;
  using proto::text::IsList;
  using proto::text::IsMap;
  using proto::text::IsOptional;
  if (r.Full()) return;
  if constexpr (::trelvix::proto::kIsText<T>) {
    if (a != b) r.Save(a, b);
  } else if constexpr (proto::kIsScalar<T> || std::is_same_v<T, std::uint8_t>) {
    if (a != b) r.Save(Plain(a), Plain(b));
  } else if constexpr (IsByteString<T>::value || IsList<T>::value) {
    WalkSlice(a, b, r);
  } else if constexpr (IsMap<T>::value) {
    WalkMap(a, b, r);
  } else if constexpr (IsOptional<T>::value || IsBox<T>::value) {
    WalkPointer(a, b, r);
  } else if constexpr (proto::OwnMessage<T>) {
    proto::ForEachField<T>([&](const auto& f) {
      if (r.Full()) return;
      const bool secret = f.Has(proto::kSecret);
      if (secret) r.EnterSecret();
      r.Push(std::string(f.name));
      Walk(f.Get(a), f.Get(b), r);
      r.Pop();
      if (secret) r.LeaveSecret();
    });
  } else {
    // A platform record (quantity, time, ...): a whole value.
    if (!(a == b)) r.Save(Plain(a), Plain(b));
  }
}

template <class T>
std::string TextOf(const T& v) {
  if constexpr (requires {
                  { v.String() } -> std::convertible_to<std::string>;
                }) {
    return v.String();
  } else {
    return Plain(v);
  }
}

}  // namespace internal

// The differences between a and b, at most options.max_diff of them; empty when equal.
template <class T>
std::vector<std::string> Equal(const T& a, const T& b, const Options& options) {
  internal::Recorder r(options);
  internal::Walk(a, b, r);
  return r.Take();
}

// As above with the process-wide settings.
template <class T>
std::vector<std::string> Equal(const T& a, const T& b) {
  return Equal(a, b, ProcessOptions());
}

// A value compared with no value at all: its text form against "<nil pointer>".
template <class T>
std::vector<std::string> EqualToNothing(const T& a) {
  return {internal::TextOf(a) + " != " + std::string(kNilPointer)};
}

}  // namespace trelvix::diff
