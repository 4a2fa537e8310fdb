#pragma once

// Byte strings with three states: absent, present and empty, present with bytes.
// Bytes is written as base64 in JSON; RawJSON holds JSON text and is written as itself.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/proto/text_value.h"

namespace trelvix::proto {

template <class Tag>
class ByteString {
 public:
  ByteString() { data_.w_ = 0; }
  // A present value holding `s` (also when `s` is empty).
  explicit ByteString(std::string_view s) { assign(s); }
  explicit ByteString(const char* s) { assign(std::string_view(s)); }
  static ByteString Empty() { return ByteString(std::string_view()); }

  // Absent is the text's zero word, which no Text of its own takes.
  bool IsNil() const { return data_.w_ == 0; }
  bool has_value() const { return !IsNil(); }
  void SetNil() {
    data_.clear();
    data_.w_ = 0;
  }
  void assign(std::string_view s) { data_.assign(s.data(), s.size()); }
  void assign(std::span<const std::uint8_t> s) {
    assign(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
  }
  // The bytes to edit; makes the value present (and empty when it was absent).
  Text& Ensure() {
    if (IsNil()) data_.w_ = Text::kEmpty;
    return data_;
  }

  std::string_view view() const { return data_.view(); }
  std::string str() const { return data_.str(); }
  const char* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::uint8_t operator[](size_t i) const { return static_cast<std::uint8_t>(data_[i]); }

  friend bool operator==(const ByteString& a, const ByteString& b) {
    return a.IsNil() == b.IsNil() && a.data_ == b.data_;
  }

 private:
  Text data_;
};

struct BytesTag {};
struct RawJSONTag {};
using Bytes = ByteString<BytesTag>;
using RawJSON = ByteString<RawJSONTag>;

}  // namespace trelvix::proto
