#pragma once

// Compile-time description of messages: the schema compiler emits, per message, one
// constexpr MessageDef holding a Field per member (a member pointer plus its options). The
// engines (wire, text, JSON, reflection) walk these tables; generated code only declares.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/proto/errors.h"
#include "platform/proto/text_value.h"

namespace trelvix::proto {

enum FieldFlag : std::uint32_t {
  kEmbed = 1u << 0,       // embedded record: member bears its type's name, no accessor
  kInline = 1u << 1,      // JSON: the record's keys stand at the embedding level
  kOmitEmpty = 1u << 2,   // JSON: left out when empty
  kAlwaysWire = 1u << 3,  // protobuf: scalar written even when zero (proto2 non-pointer)
  kSameFile = 1u << 4,    // message type declared in the same proto file (text form)
  kNoJSON = 1u << 5,      // no JSON key at all
  kSecret = 1u << 6,      // text form: the values are secrets and print as "***"
  kStrictElements = 1u << 7,  // protobuf: an absent list element is not counted and fails
};

struct FileDef {
  std::string_view name;                          // base name, e.g. "common.proto"
  const FileErrors& (*errors)();                  // the file's three error values
  std::span<const std::uint8_t> (*descriptor)();  // gzip FileDescriptorProto
};

template <class P>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

// What the engines read of a field besides its member: the engines take this part by
// reference, so fields of one type share one instantiation whatever their member.
struct FieldInfo {
  std::int32_t number;
  std::string_view name;       // Go-style name: member name, text label, error texts
  std::string_view json;       // JSON key
  std::uint32_t flags;
  std::string_view type_name;  // name sought in the text form ("" when not a record)
  std::string_view qualified;  // its replacement ("" = same package, no change)

  constexpr bool Has(std::uint32_t f) const { return (flags & f) != 0; }
};

template <auto P>
struct Field : FieldInfo {
  using Message = typename MemberTraits<decltype(P)>::Class;
  using Type = typename MemberTraits<decltype(P)>::Type;
  static constexpr auto kMember = P;

  static Type& Get(Message& m) { return m.*P; }
  static const Type& Get(const Message& m) { return m.*P; }
};

// The fields of a message: a plain aggregate, one base per field. std::tuple would do, but
// its constructors cost a great deal to instantiate for every message.
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};

template <class Seq, class... Fs>
struct FieldPackOf;
template <std::size_t... I, class... Fs>
struct FieldPackOf<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
  static constexpr std::size_t kSize = sizeof...(Fs);
};

template <class... Fs>
using FieldPack = FieldPackOf<std::index_sequence_for<Fs...>, Fs...>;

// Field I of a pack.
template <std::size_t I, class F>
constexpr const F& FieldAt(const FieldSlot<I, F>& s) {
  return s.field;
}

// Calls fn with every field of a pack.
template <class Fn, std::size_t... I, class... Fs>
constexpr decltype(auto) ApplyFields(Fn&& fn,
                                     const FieldPackOf<std::index_sequence<I...>, Fs...>& p) {
  return fn(static_cast<const FieldSlot<I, Fs>&>(p).field...);
}

template <class M, class... Fs>
struct MessageDef {
  using Message = M;
  std::string_view name;       // "NodeStatus"
  std::string_view full_name;  // "corvane.service.v1.NodeStatus"
  const FileDef* file;
  int index;  // position among the file's top-level messages
  FieldPack<Fs...> fields;
};

template <class M, class... Fs>
constexpr MessageDef<M, Fs...> MakeMessage(std::string_view name, std::string_view full_name,
                                           const FileDef* file, int index, Fs... fs) {
  return MessageDef<M, Fs...>{name, full_name, file, index, {{fs}...}};
}

// A message of ours, found by ADL: a generated message declares the marker TrelvixMessage
// in its header and defines its table (TrelvixDescribe) in <file>.pb.def.h, which the units
// that walk its fields include; a hand-written record defines its table next to it.
template <class M>
concept OwnMessage = requires(const M* m) { TrelvixMessage(m); } ||
                     requires(const M* m) { TrelvixDescribe(m); };

template <class M>
inline constexpr auto kDef = TrelvixDescribe(static_cast<const M*>(nullptr));

template <class M, class F>
constexpr void ForEachField(F&& f) {
  ApplyFields([&](const auto&... fs) { (f(fs), ...); }, kDef<M>.fields);
}

// A Kubernetes platform message (Quantity, Time, ...): its own wire, JSON and text forms.
template <class T>
concept PlatformMessage = !OwnMessage<T> && requires(const T& c, T& m, std::string& s) {
  { c.Size() } -> std::convertible_to<std::size_t>;
  c.MarshalToSizedBuffer(std::span<std::uint8_t>());
  m.Unmarshal(std::span<const std::uint8_t>());
  c.AppendJSON(s);
  m.ReadJSON(std::string_view());
  { c.String() } -> std::convertible_to<std::string>;
};

template <class T>
inline constexpr bool kIsScalar = std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                                  std::is_same_v<T, std::uint32_t> ||
                                  std::is_same_v<T, std::int64_t> ||
                                  std::is_same_v<T, std::uint64_t>;

// A text field: the generated Text, or a std::string of a hand-written record.
template <class T>
inline constexpr bool kIsText = std::is_same_v<T, Text> || std::is_same_v<T, std::string>;

}  // namespace trelvix::proto
