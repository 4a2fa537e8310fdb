#pragma once

// The few protobuf wire helpers the hand-written records need: varints, tags, skipping.
// Encoding runs back to front, so each Put* writes just before `end` and returns the new end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::kube::wire {

const Error& ErrInvalidLength();       // "proto: negative length found during unmarshaling"
const Error& ErrIntOverflow();         // "proto: integer overflow"
const Error& ErrUnexpectedEOF();       // "unexpected EOF"
const Error& ErrUnexpectedGroupEnd();  // "proto: unexpected end of group"

inline size_t VarintSize(std::uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the varint so it ends at `end`; returns the index where it starts.
inline size_t PutVarintBefore(std::span<std::uint8_t> buf, size_t end, std::uint64_t v) {
  size_t n = VarintSize(v);
  size_t i = end - n;
  for (size_t k = 0; k < n; ++k) {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    buf[i + k] = (k + 1 < n) ? (b | 0x80) : b;
  }
  return i;
}

inline size_t PutBytesBefore(std::span<std::uint8_t> buf, size_t end, std::string_view bytes) {
  size_t i = end - bytes.size();
  for (size_t k = 0; k < bytes.size(); ++k) buf[i + k] = static_cast<std::uint8_t>(bytes[k]);
  return i;
}

// Size of a length-delimited field with a one-byte tag.
inline size_t LenFieldSize(size_t len) { return 1 + VarintSize(len) + len; }

// Reads a varint at data[pos]; advances pos.
Result<std::uint64_t> ReadVarint(std::span<const std::uint8_t> data, size_t& pos);

// A field header: number and wire type. Rejects end-group (4) and field number 0 with the
// message-specific texts "proto: <msg>: wiretype end group for non-group" and
// "proto: <msg>: illegal tag %d (wire type %d)".
struct Tag {
  std::int32_t field;
  int wire_type;
};
Result<Tag> ReadTag(std::span<const std::uint8_t> data, size_t& pos, std::string_view message);

// Reads the payload of a length-delimited field at pos; advances pos past it.
Result<std::span<const std::uint8_t>> ReadLengthDelimited(std::span<const std::uint8_t> data,
                                                          size_t& pos);

// Skips one whole field starting at `start` (its tag included); returns its length.
Result<size_t> SkipField(std::span<const std::uint8_t> data, size_t start);

Error WrongWireType(int wire_type, std::string_view field);

}  // namespace trelvix::kube::wire
