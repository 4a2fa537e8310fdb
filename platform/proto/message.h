#pragma once

// Base of every generated message: the operations that all messages share. The schema
// compiler declares the struct and its field table; the bodies live once in the engines
// (platform/message/message_impl.h) and are instantiated in the generated .pb.cc.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/proto/box.h"
#include "platform/proto/bytes.h"
#include "platform/proto/field.h"
#include "platform/proto/list.h"
#include "platform/proto/map.h"
#include "platform/proto/registry.h"

namespace trelvix::proto {

// The compressed file descriptor and the message's index path within the file.
struct DescriptorRef {
  std::span<const std::uint8_t> file;
  std::vector<int> index;
};

template <class M>
class Message {
 public:
  // Protobuf binary form.
  void Reset();
  void ProtoMessage() const {}
  DescriptorRef Descriptor() const;
  std::size_t Size() const;
  Result<std::vector<std::uint8_t>> Marshal() const;
  Result<std::size_t> MarshalTo(std::span<std::uint8_t> buf) const;
  // Writes the encoding so that it ends at buf.end(); buf must hold at least Size() bytes.
  Result<std::size_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;
  // Merging decode: fields absent from `data` keep their values.
  Status Unmarshal(std::span<const std::uint8_t> data);
  Status XXX_Unmarshal(std::span<const std::uint8_t> data);
  // Appends the encoding to `b`; it is deterministic whatever the flag says.
  Result<std::vector<std::uint8_t>> XXX_Marshal(std::vector<std::uint8_t> b,
                                                bool deterministic) const;
  void XXX_Merge(const M& src);
  std::size_t XXX_Size() const;
  void XXX_DiscardUnknown();

  // One-line text form.
  std::string String() const;

  // JSON form.
  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);
  Status AppendJSON(std::string& out) const;
  Status ReadJSON(std::string_view json_value);

  // Deep copies: plain copies, since every member owns its storage.
  void DeepCopyInto(M* out) const { *out = self(); }
  Box<M> DeepCopy() const { return Box<M>(self()); }

  friend bool operator==(const Message&, const Message&) { return true; }

 private:
  const M& self() const { return static_cast<const M&>(*this); }
  M& self() { return static_cast<M&>(*this); }
};

// Text form of a possibly absent message: "nil" when absent.
template <class M>
std::string String(const Box<M>& m) {
  return m ? m->String() : std::string("nil");
}

}  // namespace trelvix::proto
