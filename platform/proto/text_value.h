#pragma once

// Text: the text of a message field, one word (8 bytes) wide. Up to seven bytes (and most texts
// of eight) are held in the word itself; longer text lives in a block of the small-block pool
// (platform/proto/pool.h). A cached object holds hundreds of mostly absent or short texts,
// for which std::string's 32 bytes cost more than the text.
//
// It reads as a std::string_view (implicitly), compares with any text, and is assigned from
// std::string, std::string_view and const char*. The bytes are not NUL-terminated: code that
// needs a C string makes a std::string.
//
// The word, by its highest byte (the text starts at the lowest): 0x80 | size holds up to seven
// bytes; an ASCII byte other than NUL is the last of eight inline bytes; 0 marks a pointer to a
// Block (a user-space address has a zero top byte), or, for the word 0, which only Bytes and
// RawJSON set (their absent state), empty.

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "platform/proto/pool.h"

namespace trelvix::proto {

template <class Tag>
class ByteString;

class Text {
 public:
  using value_type = char;
  using size_type = std::size_t;
  using const_iterator = const char*;
  using iterator = const char*;
  static constexpr size_type npos = std::string_view::npos;
  static constexpr size_type kInline = 7;

  Text() = default;
  Text(std::string_view s) { Set(s.data(), s.size()); }  // NOLINT: implicit by design
  Text(const std::string& s) { Set(s.data(), s.size()); }  // NOLINT
  Text(const char* s) { Set(s, std::strlen(s)); }          // NOLINT
  Text(const char* s, size_type n) { Set(s, n); }
  Text(const Text& o) { CopyFrom(o); }
  Text(Text&& o) noexcept : w_(std::exchange(o.w_, kEmpty)) {}
  ~Text() { Free(); }

  Text& operator=(const Text& o) {
    if (this != &o) {
      Free();
      CopyFrom(o);
    }
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) {
      Free();
      w_ = std::exchange(o.w_, kEmpty);
    }
    return *this;
  }
  Text& operator=(std::string_view s) { return assign(s.data(), s.size()); }
  Text& operator=(const std::string& s) { return assign(s.data(), s.size()); }
  Text& operator=(const char* s) { return assign(s, std::strlen(s)); }

  Text& assign(const char* s, size_type n) {
    // `s` may point into this string.
    Text t(s, n);
    swap(t);
    return *this;
  }
  Text& assign(std::string_view s) { return assign(s.data(), s.size()); }

  size_type size() const {
    const std::uintptr_t tag = w_ >> 56;
    if (tag != 0) return (tag & 0x80) ? tag & 0x7f : 8;
    return w_ == 0 ? 0 : Heap()->size;
  }
  size_type length() const { return size(); }
  bool empty() const { return size() == 0; }
  const char* data() const {
    if (!IsHeap()) return w_ == 0 ? "" : reinterpret_cast<const char*>(&w_);
    return Heap()->data;
  }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }
  const char* cbegin() const { return begin(); }
  const char* cend() const { return end(); }
  char operator[](size_type i) const { return data()[i]; }
  // In place; the size does not change. Eight inline bytes move to the heap first: their last
  // byte is also the tag, which a write could break.
  char& operator[](size_type i) {
    if (size() == 8 && !IsHeap()) {
      const std::uintptr_t w = w_;
      SetHeap(reinterpret_cast<const char*>(&w), 8);
    }
    return const_cast<char*>(data())[i];
  }
  char front() const { return data()[0]; }
  char back() const { return data()[size() - 1]; }

  std::string_view view() const { return {data(), size()}; }
  std::string str() const { return std::string(data(), size()); }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  operator std::string() const { return str(); }        // NOLINT

  void clear() {
    Free();
    w_ = kEmpty;
  }
  void swap(Text& o) noexcept { std::swap(w_, o.w_); }

  Text& append(std::string_view s) {
    std::string t;
    t.reserve(size() + s.size());
    t.append(view()).append(s);
    return assign(t.data(), t.size());
  }
  Text& operator+=(std::string_view s) { return append(s); }
  Text& operator+=(char c) { return append(std::string_view(&c, 1)); }
  void push_back(char c) { append(std::string_view(&c, 1)); }

  // Read-only searches, as std::string has them.
  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool starts_with(char c) const { return view().starts_with(c); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }
  bool ends_with(char c) const { return view().ends_with(c); }
  bool contains(std::string_view s) const { return view().find(s) != npos; }
  bool contains(char c) const { return view().find(c) != npos; }
  size_type find(std::string_view s, size_type pos = 0) const { return view().find(s, pos); }
  size_type find(char c, size_type pos = 0) const { return view().find(c, pos); }
  size_type rfind(std::string_view s, size_type pos = npos) const { return view().rfind(s, pos); }
  size_type rfind(char c, size_type pos = npos) const { return view().rfind(c, pos); }
  size_type find_first_of(std::string_view s, size_type pos = 0) const {
    return view().find_first_of(s, pos);
  }
  size_type find_first_not_of(std::string_view s, size_type pos = 0) const {
    return view().find_first_not_of(s, pos);
  }
  int compare(std::string_view s) const { return view().compare(s); }
  // A copy, as std::string::substr gives.
  std::string substr(size_type pos = 0, size_type n = npos) const {
    return std::string(view().substr(pos, n));
  }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const Text& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Text& a, const char* b) {
    return a.view() <=> std::string_view(b);
  }

  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  friend std::string operator+(const Text& a, const S& b) {
    return Cat(a, b);
  }
  template <class S>
    requires(std::is_convertible_v<const S&, std::string_view> && !std::is_same_v<S, Text>)
  friend std::string operator+(const S& a, const Text& b) {
    return Cat(a, b);
  }
  friend std::string operator+(const Text& a, char b) { return Cat(a, std::string_view(&b, 1)); }
  friend std::string operator+(char a, const Text& b) { return Cat(std::string_view(&a, 1), b); }

  friend std::ostream& operator<<(std::ostream& os, const Text& s) { return os << s.view(); }
  // For test failure messages: as text, not as a sequence of chars.
  friend void PrintTo(const Text& s, std::ostream* os) { *os << '"' << s.view() << '"'; }

 private:
  template <class Tag>
  friend class ByteString;

  struct Block {
    std::uint32_t size;
    char data[];
  };
  static_assert(std::endian::native == std::endian::little,
                "the inline text starts at the word's lowest byte");
  static_assert(sizeof(std::uintptr_t) == 8);

  static std::string Cat(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out.append(a).append(b);
    return out;
  }
  bool IsHeap() const { return w_ != 0 && (w_ >> 56) == 0; }
  Block* Heap() const { return reinterpret_cast<Block*>(w_); }
  void Set(const char* s, size_type n) {
    if (n <= kInline) {
      w_ = std::uintptr_t{0x80 | n} << 56;
      if (n > 0) std::memcpy(&w_, s, n);
      return;
    }
    if (n == 8 && FitsTag(s[7])) {
      std::memcpy(&w_, s, 8);
      return;
    }
    SetHeap(s, n);
  }
  static bool FitsTag(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u != 0 && u < 0x80;
  }
  void SetHeap(const char* s, size_type n) {
    if (n > UINT32_MAX) throw std::length_error("Text: text too long");
    auto* b = static_cast<Block*>(pool::Allocate(sizeof(Block) + n));
    b->size = static_cast<std::uint32_t>(n);
    std::memcpy(b->data, s, n);
    if (reinterpret_cast<std::uintptr_t>(b) >> 56 != 0) {
      // A tagged address: it cannot be told from inline text.
      pool::Deallocate(b, sizeof(Block) + n);
      throw std::bad_alloc();
    }
    w_ = reinterpret_cast<std::uintptr_t>(b);
  }
  void CopyFrom(const Text& o) {
    if (!o.IsHeap()) w_ = o.w_;
    else Set(o.Heap()->data, o.Heap()->size);
  }
  void Free() {
    if (IsHeap()) pool::Deallocate(Heap(), sizeof(Block) + Heap()->size);
  }

  static constexpr std::uintptr_t kEmpty = std::uintptr_t{0x80} << 56;  // inline, size 0
  std::uintptr_t w_ = kEmpty;
};

static_assert(sizeof(Text) == 8);

}  // namespace trelvix::proto

template <>
struct std::hash<trelvix::proto::Text> {
  std::size_t operator()(const trelvix::proto::Text& s) const noexcept {
    return std::hash<std::string_view>()(s.view());
  }
};

template <>
struct fmt::formatter<trelvix::proto::Text> : fmt::formatter<std::string_view> {
  auto format(const trelvix::proto::Text& s, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(s.view(), ctx);
  }
};
