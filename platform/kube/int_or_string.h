#pragma once

// intstr IntOrString: a value that is either an int32 or a string (ports, surge counts).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::kube {

class IntOrString {
 public:
  enum class Type : std::int64_t { kInt = 0, kString = 1 };

  IntOrString() = default;  // Int 0
  static IntOrString FromInt(std::int32_t v);
  static IntOrString FromString(std::string s);
  // An integer text becomes Int, anything else String.
  static IntOrString Parse(std::string_view text);

  Type GetType() const { return type_; }
  std::int32_t IntVal() const { return int_val_; }
  const std::string& StrVal() const { return str_val_; }
  // The int, or the string read as an int (0 when it is not one).
  std::int32_t IntValue() const;

  bool IsZero() const { return type_ == Type::kInt && int_val_ == 0 && str_val_.empty(); }
  std::string String() const;  // StrVal, or the int in decimal
  friend bool operator==(const IntOrString&, const IntOrString&) = default;

  // Protobuf body {int64 type = 1; int32 intVal = 2; string strVal = 3}, all always written.
  size_t Size() const;
  Result<size_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;
  Status Unmarshal(std::span<const std::uint8_t> data);

  // A JSON number for Int, a JSON string for String.
  void AppendJSON(std::string& out) const;
  // A value starting with '"' is a String; anything else must be an int32.
  Status ReadJSON(std::string_view json_value);

 private:
  Type type_ = Type::kInt;
  std::int32_t int_val_ = 0;
  std::string str_val_;
};

}  // namespace trelvix::kube
