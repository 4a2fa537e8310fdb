#pragma once

// Varint primitives of the wire form. Writers go back to front: they place their bytes
// right before `p` and return the new start.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace trelvix::proto::wire {

inline std::size_t VarintSize(std::uint64_t v) {
  return static_cast<std::size_t>((64 - std::countl_zero(v | 1)) + 6) / 7;
}

inline std::uint8_t* PutVarintBack(std::uint8_t* p, std::uint64_t v) {
  if (v < 0x80) {
    *--p = static_cast<std::uint8_t>(v);
    return p;
  }
  p -= VarintSize(v);
  std::uint8_t* q = p;
  while (v >= 0x80) {
    *q++ = static_cast<std::uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *q = static_cast<std::uint8_t>(v);
  return p;
}

inline std::uint8_t* PutBytesBack(std::uint8_t* p, const char* data, std::size_t n) {
  p -= n;
  if (n != 0) __builtin_memcpy(p, data, n);
  return p;
}

enum class VarintResult { kOk, kOverflow, kEOF };

// Reads a varint at d[p], n bytes available. At most ten bytes are taken; bits beyond the
// 64th are dropped.
inline VarintResult ReadVarint(const std::uint8_t* d, std::size_t n, std::size_t& p,
                               std::uint64_t& out) {
  std::uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 70) return VarintResult::kOverflow;
    if (p >= n) return VarintResult::kEOF;
    std::uint8_t b = d[p++];
    if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  out = v;
  return VarintResult::kOk;
}

}  // namespace trelvix::proto::wire
