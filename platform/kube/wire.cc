/*
 * Decodes protobuf varints, tags and length-delimited payloads from a byte span, and skips fields
 * a caller does not want. The readers advance the caller's position as they consume bytes and
 * check what remains before each access. Malformed input comes back as an error value, with shared
 * sentinels for the common cases.
 */
#include "platform/kube/wire.h"

#include <fmt/format.h>

namespace trelvix::kube::wire {

// The static is built on the first call, so it does not depend on initialization order across
// source files.
const Error& ErrInvalidLength() {
  static const Error e = Error::Sentinel("proto: negative length found during unmarshaling");
  return e;
}
const Error& ErrIntOverflow() {
  static const Error e = Error::Sentinel("proto: integer overflow");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::Sentinel("unexpected EOF");
  return e;
}
const Error& ErrUnexpectedGroupEnd() {
  static const Error e = Error::Sentinel("proto: unexpected end of group");
  return e;
}

// Joins 7-bit groups, lowest first, until a byte without the high bit: 0x96 0x01 gives 0x16 | 1 <<
// 7 = 150. On failure pos stays after the bytes already read.
Result<std::uint64_t> ReadVarint(std::span<const std::uint8_t> data, size_t& pos) {
  std::uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    // Shifts 0 to 63 allow ten bytes; an eleventh would shift by 70, which is undefined for a
    // 64-bit value.
    if (shift >= 64) return std::unexpected(ErrIntOverflow());
    if (pos >= data.size()) return std::unexpected(ErrUnexpectedEOF());
    std::uint8_t b = data[pos++];
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) return v;
  }
}

Result<Tag> ReadTag(std::span<const std::uint8_t> data, size_t& pos, std::string_view message) {
  auto v = ReadVarint(data, pos);
  if (!v) return std::unexpected(v.error());
  Tag t{static_cast<std::int32_t>(*v >> 3), static_cast<int>(*v & 7)};
  if (t.wire_type == 4) return Failf("proto: {}: wiretype end group for non-group", message);
  // The narrowing to 32 bits can make a huge field number negative, so this test covers more than
  // 0.
  if (t.field <= 0) {
    return Failf("proto: {}: illegal tag {} (wire type {})", message, t.field, t.wire_type);
  }
  return t;
}

Result<std::span<const std::uint8_t>> ReadLengthDelimited(std::span<const std::uint8_t> data,
                                                          size_t& pos) {
  auto len = ReadVarint(data, pos);
  if (!len) return std::unexpected(len.error());
  // Such a length would be negative as a signed 64-bit number.
  if (*len > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(ErrInvalidLength());
  // Comparing with the bytes left avoids computing pos + length, which could wrap around.
  if (*len > data.size() - pos) return std::unexpected(ErrUnexpectedEOF());
  // The result is a view into data, so it must not outlive those bytes.
  auto out = data.subspan(pos, static_cast<size_t>(*len));
  pos += static_cast<size_t>(*len);
  return out;
}

// Works on its own position and returns a length. A plain field ends after one round; a group runs
// until depth is back at 0, so 0x0b 0x08 0x01 0x0c is skipped as 4 bytes.
Result<size_t> SkipField(std::span<const std::uint8_t> data, size_t start) {
  size_t pos = start;
  int depth = 0;
  while (true) {
    auto tag = ReadVarint(data, pos);
    if (!tag) return std::unexpected(tag.error());
    switch (*tag & 7) {
      case 0: {
        auto v = ReadVarint(data, pos);
        if (!v) return std::unexpected(v.error());
        break;
      }
      case 1:
        if (data.size() - pos < 8) return std::unexpected(ErrUnexpectedEOF());
        pos += 8;
        break;
      case 2: {
        auto p = ReadLengthDelimited(data, pos);
        if (!p) return std::unexpected(p.error());
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return std::unexpected(ErrUnexpectedGroupEnd());
        --depth;
        break;
      case 5:
        if (data.size() - pos < 4) return std::unexpected(ErrUnexpectedEOF());
        pos += 4;
        break;
      default:
        return Failf("proto: illegal wireType {}", static_cast<int>(*tag & 7));
    }
    if (depth == 0) return pos - start;
  }
}

Error WrongWireType(int wire_type, std::string_view field) {
  return Error(fmt::format("proto: wrong wireType = {} for field {}", wire_type, field));
}

}  // namespace trelvix::kube::wire
