#pragma once

// Byte strings with three states: absent, present and empty, present with bytes.
// Bytes is written as base64 in JSON; RawJSON holds JSON text and is written as itself.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace trelvix::proto {

template <class Tag>
class ByteString {
 public:
  ByteString() = default;
  // A present value holding `s` (also when `s` is empty).
  explicit ByteString(std::string_view s) : data_(s), present_(true) {}
  explicit ByteString(const char* s) : data_(s), present_(true) {}
  static ByteString Empty() { return ByteString(std::string_view()); }

  bool IsNil() const { return !present_; }
  bool has_value() const { return present_; }
  void SetNil() {
    data_.clear();
    present_ = false;
  }
  void assign(std::string_view s) {
    data_.assign(s.data(), s.size());
    present_ = true;
  }
  void assign(std::span<const std::uint8_t> s) {
    data_.assign(reinterpret_cast<const char*>(s.data()), s.size());
    present_ = true;
  }
  // Mutable bytes; makes the value present.
  std::string& Ensure() {
    present_ = true;
    return data_;
  }

  std::string_view view() const { return data_; }
  const std::string& str() const { return data_; }
  const char* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::uint8_t operator[](size_t i) const { return static_cast<std::uint8_t>(data_[i]); }

  friend bool operator==(const ByteString& a, const ByteString& b) {
    return a.present_ == b.present_ && a.data_ == b.data_;
  }

 private:
  std::string data_;
  bool present_ = false;
};

struct BytesTag {};
struct RawJSONTag {};
using Bytes = ByteString<BytesTag>;
using RawJSON = ByteString<RawJSONTag>;

}  // namespace trelvix::proto
