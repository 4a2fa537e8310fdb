/*
 * Turns messages into protobuf wire bytes and back, picking the code for each field from its C++
 * type at compile time. SizeOf adds up FieldSize over the field table, and WriteBack fills an area
 * from its end towards its start through WriteField and WriteValue. The two directions must agree
 * byte for byte, because the area is sized before it is written. Decode walks the tags of a buffer
 * and hands each known field to DecodeField, which comes back to Decode for nested messages.
 * Errors travel in Out while writing and in the returned Status while reading.
 */
#pragma once

// The wire engine: exact size, back-to-front encoding and merging decoding of every message,
// driven by its field table.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/proto/box.h"
#include "platform/proto/bytes.h"
#include "platform/proto/field.h"
#include "platform/proto/list.h"
#include "platform/proto/map.h"
#include "platform/proto/skip.h"
#include "platform/proto/varint.h"

namespace trelvix::proto::wire {

// Decode refuses a depth above this, and ReadBody adds one for each nested message of ours, so
// deeply nested input ends in an error instead of using up the stack.
inline constexpr int kMaxDepth = 1000;

// These traits match only the plain template instance: a const or reference type falls back to
// false and would take the wrong branch below, so strip qualifiers before asking.
template <class T>
struct IsByteString : std::false_type {};
template <class Tag>
struct IsByteString<ByteString<Tag>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<Map<T>> : std::true_type {};

// 0 is a varint and 2 a length-delimited value. An optional has no form of its own and takes that
// of its content; for lists the callers ask about the element type.
template <class T>
constexpr int WireTypeOf() {
  if constexpr (kIsScalar<T>) return 0;
  else if constexpr (IsOptional<T>::value) return WireTypeOf<typename T::value_type>();
  else return 2;
}

template <class T>
inline std::uint64_t ScalarBits(T v) {
  // Signed numbers are sign-extended to 64 bits, so an int32 of -1 becomes 64 one bits and takes
  // ten varint bytes. ValueSize and WriteValue both go through here and so agree on the length.
  if constexpr (std::is_same_v<T, bool>) return v ? 1 : 0;
  else if constexpr (std::is_signed_v<T>) return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  else return static_cast<std::uint64_t>(v);
}

// The write pass: the start of the area and the first error of a platform encoder.
struct Out {
  // Only platform encoders receive this bound. The other writers just move p down, so the area
  // must have room for the full SizeOf result before p.
  std::uint8_t* base;
  // Also set for an absent element in a strict list. Once it is set the writers stop, and the
  // bytes written so far are not a complete message.
  std::optional<Error> err;
};

// Declared ahead because the value functions and the message functions call each other for nested
// messages.
template <class M>
std::size_t SizeOf(const M& m);
template <class M>
std::uint8_t* WriteBack(const M& m, std::uint8_t* p, Out& err);
template <class M>
Status Decode(M& m, const std::uint8_t* d, std::size_t n, int depth);

// Bytes after the tag: the length prefix and body, or the varint.
template <class T>
std::size_t ValueSize(const T& v) {
  if constexpr (kIsScalar<T>) {
    return std::is_same_v<T, bool> ? 1 : VarintSize(ScalarBits(v));
  } else if constexpr (::trelvix::proto::kIsText<T> || IsByteString<T>::value) {
    // A text of 300 bytes takes 2 + 300 = 302 bytes, as 300 needs a two-byte varint.
    return VarintSize(v.size()) + v.size();
  } else if constexpr (IsOptional<T>::value || IsBox<T>::value) {
    // The value must be present here; Written and MapValueWritten are the checks that ensure it.
    return ValueSize(*v);
  } else if constexpr (OwnMessage<T>) {
    std::size_t n = SizeOf(v);
    return VarintSize(n) + n;
  } else {
    static_assert(PlatformMessage<T>, "field type without a wire form");
    std::size_t n = v.Size();
    return VarintSize(n) + n;
  }
}

// Writes the value so that it ends at p and returns its new start. The body goes first and its
// length prefix after it, which puts the prefix in front when the bytes are read forwards.
template <class T>
std::uint8_t* WriteValue(const T& v, std::uint8_t* p, Out& err) {
  if constexpr (kIsScalar<T>) {
    return PutVarintBack(p, ScalarBits(v));
  } else if constexpr (::trelvix::proto::kIsText<T> || IsByteString<T>::value) {
    p = PutBytesBack(p, v.data(), v.size());
    return PutVarintBack(p, v.size());
  } else if constexpr (IsOptional<T>::value || IsBox<T>::value) {
    return WriteValue(*v, p, err);
  } else if constexpr (OwnMessage<T>) {
    // The length comes from the distance the pointer moved, so nested messages are not sized a
    // second time during the write.
    std::uint8_t* start = WriteBack(v, p, err);
    return PutVarintBack(start, static_cast<std::uint64_t>(p - start));
  } else {
    // The platform type writes so that it ends at p, into the area before p.
    auto r = v.MarshalToSizedBuffer(std::span<std::uint8_t>(err.base, p));
    if (!r) {
      // p is returned unmoved; callers test err before they put a tag in front.
      err.err = r.error();
      return p;
    }
    p -= *r;
    return PutVarintBack(p, *r);
  }
}

// Whether a singular field is written at all.
template <class T>
bool Written(const T& v, std::uint32_t flags) {
  // A plain 0 is left out unless kAlwaysWire is set, while an optional holding 0 is written
  // because only its presence counts. With kAlwaysWire a byte string is written when present, even
  // if it is empty.
  if constexpr (kIsScalar<T>) return v != T{} || (flags & kAlwaysWire);
  else if constexpr (::trelvix::proto::kIsText<T>) return !v.empty() || (flags & kAlwaysWire);
  else if constexpr (IsByteString<T>::value)
    return (flags & kAlwaysWire) ? v.has_value() : !v.empty();
  else if constexpr (IsOptional<T>::value || IsBox<T>::value) return v.has_value();
  else return true;  // records held by value are always written
}

// Whether a map value is written inside its entry (the key always is).
template <class V>
bool MapValueWritten(const V& v) {
  // An empty byte string or an absent box leaves an entry with just its key; on reading, MapStart
  // supplies the value.
  if constexpr (IsByteString<V>::value) return !v.empty();
  else if constexpr (IsBox<V>::value) return v.has_value();
  else return true;
}

inline std::size_t TagSize(std::int32_t number) {
  // The wire type fills the low three bits and cannot change the size: field 15 gives 120 and one
  // byte, field 16 gives 128 and two.
  return VarintSize(static_cast<std::uint64_t>(number) << 3);
}
inline std::uint8_t* PutTagBack(std::uint8_t* p, std::int32_t number, int wt) {
  return PutVarintBack(p, (static_cast<std::uint64_t>(number) << 3) | static_cast<unsigned>(wt));
}

// Mirrors WriteField branch by branch; a change to what one of them emits must be made in the
// other too.
template <class T>
std::size_t FieldSize(const FieldInfo& f, const T& v) {
  const std::size_t tag = TagSize(f.number);
  if constexpr (IsList<T>::value) {
    using E = typename T::value_type;
    std::size_t n = 0;
    for (const E& e : v) {
      if constexpr (IsBox<E>::value) {
        // An absent element counts as its tag plus one zero length byte. In a strict list it
        // counts nothing, since WriteField then fails anyway.
        if (e) n += tag + ValueSize(*e);
        else if (!f.Has(kStrictElements)) n += tag + 1;
      }
      else n += tag + ValueSize(e);
    }
    return n;
  } else if constexpr (IsMap<T>::value) {
    std::size_t n = 0;
    for (const auto& [k, val] : v) {
      // Each 1 is the one-byte tag of field 1 or 2 inside the entry. Key "app" with text "web"
      // gives e = 5 + 5 = 10, and with a one-byte field tag the entry takes 1 + 1 + 10 = 12 bytes.
      std::size_t e = 1 + VarintSize(k.size()) + k.size();
      if (MapValueWritten(val)) e += 1 + ValueSize(val);
      n += tag + VarintSize(e) + e;
    }
    return n;
  } else {
    return Written(v, f.flags) ? tag + ValueSize(v) : 0;
  }
}

template <class T>
std::uint8_t* WriteField(const FieldInfo& f, const T& v, std::uint8_t* p, Out& err) {
  if constexpr (IsList<T>::value) {
    using E = typename T::value_type;
    // Runs from the last element to the first so that the list reads in its own order. The test
    // comes before the decrement, so an empty list does not wrap the unsigned index.
    for (std::size_t i = v.size(); i-- > 0;) {
      const E& e = v[i];
      if constexpr (IsBox<E>::value) {
        if (!e && f.Has(kStrictElements)) {
          err.err = Error(fmt::format("proto: repeated field {} has nil element", f.name));
          return p;
        }
        // Otherwise an absent element is written as an empty message, as Size counts it.
        p = e ? WriteValue(*e, p, err) : PutVarintBack(p, 0);
      } else {
        p = WriteValue(e, p, err);
      }
      if (err.err) return p;
      p = PutTagBack(p, f.number, WireTypeOf<E>());
    }
    return p;
  } else if constexpr (IsMap<T>::value) {
    // Back to front in descending key order: read front to back the entries ascend.
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      // Marks the end of the entry; once value and key are in place, q - p is the entry's length.
      std::uint8_t* q = p;
      if (MapValueWritten(it->second)) {
        p = WriteValue(it->second, p, err);
        if (err.err) return p;
        // The value's tag is fixed to the length-delimited type, and ReadMapEntry expects a length
        // prefix as well, so a map value cannot be a plain number.
        p = PutTagBack(p, 2, 2);
      }
      p = PutBytesBack(p, it->first.data(), it->first.size());
      p = PutVarintBack(p, it->first.size());
      p = PutTagBack(p, 1, 2);
      p = PutVarintBack(p, static_cast<std::uint64_t>(q - p));
      p = PutTagBack(p, f.number, 2);
    }
    return p;
  } else {
    if (!Written(v, f.flags)) return p;
    p = WriteValue(v, p, err);
    if (err.err) return p;
    return PutTagBack(p, f.number, WireTypeOf<T>());
  }
}

template <class M>
std::size_t SizeOf(const M& m) {
  std::size_t n = 0;
  ForEachField<M>([&](const auto& f) { n += FieldSize(f, f.Get(m)); });
  return n;
}

// Field indices from the highest field number down.
template <class M>
inline constexpr auto kWriteOrder = [] {
  constexpr std::size_t N = decltype(kDef<M>.fields)::kSize;
  std::array<std::int32_t, N> numbers{};
  std::size_t i = 0;
  ApplyFields([&](const auto&... fs) { ((numbers[i++] = fs.number), ...); }, kDef<M>.fields);
  // For fields declared with numbers 3, 1, 2 the result is 0, 2, 1: field 3 is written first, at
  // the end of the area, and the finished bytes read 1, 2, 3.
  std::array<std::size_t, N> order{};
  for (std::size_t j = 0; j < N; ++j) order[j] = j;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return numbers[a] > numbers[b]; });
  return order;
}();

template <class M>
std::uint8_t* WriteBack(const M& m, std::uint8_t* p, Out& err) {
  constexpr std::size_t N = kWriteOrder<M>.size();
  // The order is a compile-time constant, so each index can select a field of its own type. The
  // comma fold runs left to right, and after the first error the remaining fields are passed over.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((err.err ? void() : void(p = WriteField(FieldAt<kWriteOrder<M>[I]>(kDef<M>.fields),
                                         FieldAt<kWriteOrder<M>[I]>(kDef<M>.fields).Get(m), p,
                                         err))),
     ...);
  }(std::make_index_sequence<N>{});
  return p;
}

// ---- decoding ----

struct In {
  // Positions are counted from here. A narrower area, such as a map entry or a packed list, keeps
  // the same d and only lowers n, so p stays valid in both.
  const std::uint8_t* d;
  std::size_t n;  // end of the readable area
  const FileErrors& fe;
};

// Call only with a failed result: whatever is not an overflow is reported as an unexpected end of
// input.
inline std::unexpected<Error> VarintError(VarintResult r, const FileErrors& fe) {
  return std::unexpected(r == VarintResult::kOverflow ? fe.ErrIntegerOverflow
                                                      : ErrUnexpectedEOF());
}

// Reads a length prefix at p and checks the value's end against n.
inline Result<std::size_t> ReadLength(const In& in, std::size_t& p) {
  std::uint64_t raw = 0;
  if (auto r = ReadVarint(in.d, in.n, p, raw); r != VarintResult::kOk) return VarintError(r, in.fe);
  auto len = static_cast<std::int64_t>(raw);
  // A raw length with the top bit set turns negative in the signed conversion and is refused here.
  if (len < 0) return std::unexpected(in.fe.ErrNegativeLength);
  if (static_cast<std::uint64_t>(len) >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - p) {
    return std::unexpected(in.fe.ErrNegativeLength);  // the end would wrap below 0
  }
  // Compares with the bytes left instead of adding to p, which avoids overflow. With n = 10 and p
  // = 4 a length of 6 fits and 7 fails. On success p stands on the first byte of the value, and
  // the caller advances it.
  if (static_cast<std::uint64_t>(len) > in.n - p) return std::unexpected(ErrUnexpectedEOF());
  return static_cast<std::size_t>(len);
}

template <class T>
Status ReadScalar(const In& in, std::size_t& p, T& out) {
  std::uint64_t v = 0;
  if (auto r = ReadVarint(in.d, in.n, p, v); r != VarintResult::kOk) return VarintError(r, in.fe);
  // Any nonzero varint counts as true, so a 2 on the wire is written back as 1.
  if constexpr (std::is_same_v<T, bool>) out = v != 0;
  else out = static_cast<T>(v);  // 32-bit numbers keep the low 32 bits
  return {};
}

// Decodes one length-delimited value (bytes d[p, p+len)) into `v`.
template <class T>
Status ReadBody(T& v, const std::uint8_t* b, std::size_t len, int depth) {
  if constexpr (::trelvix::proto::kIsText<T>) {
    // Text is replaced by a later occurrence of the field, unlike a nested message, which Decode
    // merges into what is already there.
    v.assign(reinterpret_cast<const char*>(b), len);
    return {};
  } else if constexpr (IsByteString<T>::value) {
    v.assign(std::span<const std::uint8_t>(b, len));
    return {};
  } else if constexpr (IsBox<T>::value) {
    // Ensure keeps a value that is already present, so a message field that occurs twice is merged
    // rather than restarted.
    return ReadBody(v.Ensure(), b, len, depth);
  } else if constexpr (OwnMessage<T>) {
    return Decode(v, b, len, depth + 1);
  } else {
    return v.Unmarshal(std::span<const std::uint8_t>(b, len));
  }
}

template <class T>
Status ReadValue(const In& in, std::size_t& p, T& v, int depth) {
  if constexpr (kIsScalar<T>) {
    return ReadScalar(in, p, v);
  } else if constexpr (IsOptional<T>::value) {
    // Decoded into a temporary, so a failed read leaves the optional as it was.
    typename T::value_type x{};
    auto st = ReadValue(in, p, x, depth);  // a number, or a text (*string)
    if (st) v = std::move(x);
    return st;
  } else {
    auto len = ReadLength(in, p);
    if (!len) return std::unexpected(len.error());
    std::size_t start = p;
    // p moves past the value before the body is decoded; the body is given exactly its own bytes
    // and cannot run into the next field.
    p += *len;
    return ReadBody(v, in.d + start, *len, depth);
  }
}

template <class V>
V MapStart() {
  if constexpr (IsByteString<V>::value) return V::Empty();
  else return V{};
}

template <class V>
Status ReadMapEntry(const In& in, std::size_t& p, Map<V>& m, int depth) {
  auto len = ReadLength(in, p);
  if (!len) return std::unexpected(len.error());
  const std::size_t e = p + *len;
  auto& storage = m.Ensure();
  // Bounds the key and value lengths by the end of this entry rather than by the enclosing
  // message.
  In entry{in.d, e, in.fe};
  std::string key;
  V value = MapStart<V>();
  while (p < e) {
    const std::size_t s = p;
    std::uint64_t tag = 0;
    if (auto r = ReadVarint(in.d, e, p, tag); r != VarintResult::kOk) return VarintError(r, in.fe);
    auto num = static_cast<std::int32_t>(static_cast<std::uint32_t>(tag >> 3));
    if (num == 1) {
      auto st = ReadValue(entry, p, key, depth);
      if (!st) return st;
    } else if (num == 2) {
      auto klen = ReadLength(entry, p);
      if (!klen) return std::unexpected(klen.error());
      const std::size_t vs = p;
      p += *klen;
      value = MapStart<V>();  // a second value replaces the first
      // A value field of length zero still yields a present box, unlike an entry that has no value
      // field.
      if constexpr (IsBox<V>::value) value.emplace();
      auto st = ReadBody(value, in.d + vs, *klen, depth);
      if (!st) return st;
    } else {
      // Skip starts at s because it reads the tag itself. It is given the bytes up to the end of
      // the outer area, so its result is checked against the entry's end afterwards.
      auto skipped = Skip(std::span<const std::uint8_t>(in.d + s, in.n - s), in.fe);
      if (!skipped) return std::unexpected(skipped.error());
      if (*skipped < 0) return std::unexpected(in.fe.ErrNegativeLength);
      if (static_cast<std::uint64_t>(*skipped) > e - s) return std::unexpected(ErrUnexpectedEOF());
      p = s + static_cast<std::size_t>(*skipped);
    }
  }
  // Stored only after the whole entry has parsed, so a failing entry adds no key. For a repeated
  // key the last entry wins, and an entry without a key goes under the empty string.
  storage.insert_or_assign(std::move(key), std::move(value));
  return {};
}

template <class T>
Status DecodeField(const FieldInfo& f, T& v, int wt, const In& in, std::size_t& p, int depth) {
  if constexpr (IsList<T>::value) {
    using E = typename T::value_type;
    if constexpr (kIsScalar<E>) {
      if (wt == 2) {  // packed form, accepted for lists of numbers
        auto len = ReadLength(in, p);
        if (!len) return std::unexpected(len.error());
        // The payload 01 96 01 appends 1 and 150. Packed and single occurrences add to the same
        // list, and numbers read before an error stay in it.
        In packed{in.d, p + *len, in.fe};
        while (p < packed.n) {
          E x{};
          auto st = ReadScalar(packed, p, x);
          if (!st) return st;
          v.push_back(x);
        }
        return {};
      }
    }
    if (wt != WireTypeOf<E>()) return Failf("proto: wrong wireType = {} for field {}", wt, f.name);
    if constexpr (kIsScalar<E>) {
      E x{};
      auto st = ReadScalar(in, p, x);
      if (st) v.push_back(x);
      return st;
    } else {
      // The element is appended only once its length fits: a truncated element leaves no
      // trace, while one whose body fails stays, partly decoded.
      auto len = ReadLength(in, p);
      if (!len) return std::unexpected(len.error());
      const std::size_t start = p;
      p += *len;
      E& e = v.emplace_back();
      return ReadBody(e, in.d + start, *len, depth);
    }
  } else if constexpr (IsMap<T>::value) {
    if (wt != 2) return Failf("proto: wrong wireType = {} for field {}", wt, f.name);
    return ReadMapEntry(in, p, v, depth);
  } else {
    if (wt != WireTypeOf<T>()) return Failf("proto: wrong wireType = {} for field {}", wt, f.name);
    return ReadValue(in, p, v, depth);
  }
}

template <class M>
Status Decode(M& m, const std::uint8_t* d, std::size_t n, int depth) {
  constexpr auto& def = kDef<M>;
  if (depth > kMaxDepth) {
    return Failf("proto: {}: nesting deeper than {} levels", def.name, kMaxDepth);
  }
  const In in{d, n, def.file->errors()};
  std::size_t p = 0;
  while (p < n) {
    // Kept at the tag, because an unknown field is skipped from its tag onwards.
    const std::size_t s = p;
    std::uint64_t tag = 0;
    if (auto r = ReadVarint(d, n, p, tag); r != VarintResult::kOk) return VarintError(r, in.fe);
    // A tag of 0x12 splits into wire type 2 and field number 2.
    const int wt = static_cast<int>(tag & 7);
    // Only the low 32 bits are kept, so a field number of 2^31 turns negative and is refused below
    // as an illegal tag.
    const auto num = static_cast<std::int32_t>(static_cast<std::uint32_t>(tag >> 3));
    if (wt == 4) return Failf("proto: {}: wiretype end group for non-group", def.name);
    if (num <= 0) return Failf("proto: {}: illegal tag {} (wire type {})", def.name, num, wt);
    Status st;
    // The fold stops at the first field with this number. known is true even when decoding that
    // field failed; the failure is in st, which is checked at the end of the loop.
    bool known = ApplyFields(
        [&](const auto&... fs) {
          return ((fs.number == num ? (st = DecodeField(fs, fs.Get(m), wt, in, p, depth), true)
                                    : false) ||
                  ...);
        },
        def.fields);
    // Unknown fields are passed over without being stored, so encoding the message again drops
    // them.
    if (!known) {
      auto skipped = Skip(std::span<const std::uint8_t>(d + s, n - s), in.fe);
      if (!skipped) return std::unexpected(skipped.error());
      if (*skipped < 0 || static_cast<std::uint64_t>(*skipped) >
                              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - s) {
        return std::unexpected(in.fe.ErrNegativeLength);
      }
      if (static_cast<std::uint64_t>(*skipped) > n - s) return std::unexpected(ErrUnexpectedEOF());
      p = s + static_cast<std::size_t>(*skipped);
    }
    // Fields decoded before the error remain in m; a caller that needs all or nothing has to
    // decode into a fresh message.
    if (!st) return st;
  }
  return {};
}

}  // namespace trelvix::proto::wire
