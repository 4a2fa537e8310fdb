/*
 * Carries out the operations of a message by handing the concrete message from self() to the wire,
 * text, JSON and merge engines. The binary writers share one scheme: Size() gives the exact
 * length, then wire::WriteBack fills the buffer from its end towards its start, and an error left
 * in Out is returned in place of the bytes. Message and map type records are built on first use
 * and kept for the life of the process.
 */
#pragma once

// Bodies of the shared message operations. Included only by generated .pb.cc files, which
// instantiate Message<M> and the engines' entry points once per message
// (TRELVIX_DEFINE_MESSAGE). The glue sits above the engines: the wire engine does not know
// the JSON engine.

#include <fmt/format.h>

#include "platform/json/codec.h"
#include "platform/message/declare.h"
#include "platform/proto/merge.h"
#include "platform/proto/message.h"
#include "platform/proto/text.h"
#include "platform/proto/wire.h"
#include "platform/reflect/type.h"

// The empty prefix turns the extern declarations of TRELVIX_DECLARE_MESSAGE into explicit
// instantiation definitions. C++ allows one such definition per message in the whole program, so a
// second use for the same M breaks the one-definition rule.
#define TRELVIX_DEFINE_MESSAGE(M) TRELVIX_MESSAGE_ENTRY_POINTS(, M)

namespace trelvix::proto {

template <class M>
void Message<M>::Reset() {
  self() = M{};
}

template <class M>
DescriptorRef Message<M>::Descriptor() const {
  // The index is the message's position within its file's descriptor, so it is meaningful only
  // together with that file.
  return DescriptorRef{kDef<M>.file->descriptor(), {kDef<M>.index}};
}

template <class M>
std::size_t Message<M>::Size() const {
  return wire::SizeOf(self());
}

// The buffer is sized exactly, so writing back from buf.data() + s fills it from the last byte to
// the first. The message must not change between the two passes, or the size no longer matches
// what is written.
template <class M>
Result<std::vector<std::uint8_t>> Message<M>::Marshal() const {
  const std::size_t s = Size();
  std::vector<std::uint8_t> buf(s);
  wire::Out out{buf.data(), std::nullopt};
  wire::WriteBack(self(), buf.data() + s, out);
  if (out.err) return std::unexpected(*out.err);
  return buf;
}

// Places the encoding at the end of the buffer, not the start, and returns its length. With a
// 10-byte buffer and a 4-byte encoding, bytes 6 to 9 are written and 4 is returned.
template <class M>
Result<std::size_t> Message<M>::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  const std::size_t s = Size();
  if (buf.size() < s) {
    return Failf("proto: {}: buffer of {} bytes is smaller than the encoding ({} bytes)",
                 kDef<M>.name, buf.size(), s);
  }
  wire::Out out{buf.data(), std::nullopt};
  std::uint8_t* p = wire::WriteBack(self(), buf.data() + buf.size(), out);
  if (out.err) return std::unexpected(*out.err);
  return static_cast<std::size_t>(buf.data() + buf.size() - p);
}

// Unlike MarshalToSizedBuffer, puts the encoding at the front: writing starts backwards from
// offset s, so a 4-byte encoding in a 10-byte buffer takes bytes 0 to 3.
template <class M>
Result<std::size_t> Message<M>::MarshalTo(std::span<std::uint8_t> buf) const {
  const std::size_t s = Size();
  if (buf.size() < s) {
    return Failf("proto: {}: buffer of {} bytes is smaller than the encoding ({} bytes)",
                 kDef<M>.name, buf.size(), s);
  }
  wire::Out out{buf.data(), std::nullopt};
  wire::WriteBack(self(), buf.data() + s, out);
  if (out.err) return std::unexpected(*out.err);
  return s;
}

template <class M>
Status Message<M>::Unmarshal(std::span<const std::uint8_t> data) {
  // The outermost message starts at depth 0.
  return wire::Decode(self(), data.data(), data.size(), 0);
}

template <class M>
Status Message<M>::XXX_Unmarshal(std::span<const std::uint8_t> data) {
  return Unmarshal(data);
}

template <class M>
Result<std::vector<std::uint8_t>> Message<M>::XXX_Marshal(std::vector<std::uint8_t> b,
                                                          bool deterministic) const {
  // Every encoding of ours is deterministic: map entries come in ascending key order.
  (void)deterministic;
  const std::size_t old = b.size();
  const std::size_t s = Size();
  // Growing b first keeps its old bytes in front. Pointers into b are taken only after this, since
  // the resize may move its storage.
  b.resize(old + s);
  wire::Out out{b.data() + old, std::nullopt};
  wire::WriteBack(self(), b.data() + old + s, out);
  if (out.err) return std::unexpected(*out.err);
  return b;
}

template <class M>
void Message<M>::XXX_Merge(const M& src) {
  merge::Merge(self(), src);
}

template <class M>
std::size_t Message<M>::XXX_Size() const {
  return Size();
}

template <class M>
void Message<M>::XXX_DiscardUnknown() {
  // Decoding drops unknown fields and no message stores any: there is nothing to remove.
}

template <class M>
std::string Message<M>::String() const {
  return text::TextOf(self());
}

template <class M>
Result<std::string> Message<M>::MarshalJSON() const {
  std::string out;
  // On failure the local string is dropped, so a caller gets no partial JSON.
  if (auto st = json::EncodeObject(out, self()); !st) return std::unexpected(st.error());
  return out;
}

template <class M>
Status Message<M>::UnmarshalJSON(std::string_view text) {
  return json::Decode(text, self());
}

template <class M>
Status Message<M>::AppendJSON(std::string& out) const {
  return json::EncodeObject(out, self());
}

template <class M>
Status Message<M>::ReadJSON(std::string_view text) {
  return json::Decode(text, self());
}

// Builds the type-erased record for M. Its functions cast the void pointer straight to M, so they
// may only be given objects of exactly this type, such as those its own creation function returns.
template <class M>
const MessageType& MessageTypeOf() {
  static const MessageType t{
      kDef<M>.name,
      kDef<M>.full_name,
      kDef<M>.file->name,
      std::type_index(typeid(M)),
      []() -> void* { return new M(); },
      [](void* p) { delete static_cast<M*>(p); },
      [](const void* p) { return static_cast<const M*>(p)->Marshal(); },
      [](void* p, std::span<const std::uint8_t> d) { return static_cast<M*>(p)->Unmarshal(d); },
      [](void* p) { static_cast<M*>(p)->Reset(); },
  };
  return t;
}

template <class MapT>
const MapType& MapTypeOf() {
  // Must come before t, whose initializer reads the label.
  static const std::string label = [] {
    using V = typename MapT::mapped_type;
    return "map[string]" + text::MapValueLabel<V>("", "");
  }();
  static const MapType t{std::type_index(typeid(MapT)), label};
  return t;
}

}  // namespace trelvix::proto
