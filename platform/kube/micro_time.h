#pragma once

// meta/v1 MicroTime: an instant whose JSON form has exactly six fraction digits.

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/kube/time.h"

namespace trelvix::kube {

class MicroTime {
 public:
  MicroTime() = default;  // zero
  static MicroTime Now();
  static MicroTime Unix(std::int64_t seconds, std::int32_t nanos = 0);
  static MicroTime FromTime(const Time& t) { return Unix(t.UnixSeconds(), t.Nanos()); }

  bool IsZero() const { return time_.IsZero(); }
  const Time& AsTime() const { return time_; }

  std::string String() const { return time_.String(); }
  // "1998-05-05T05:05:05.123456Z"
  std::string RFC3339Micro() const;

  friend bool operator==(const MicroTime&, const MicroTime&) = default;
  friend auto operator<=>(const MicroTime&, const MicroTime&) = default;

  // Protobuf body {int64 seconds = 1; int32 nanos = 2}: empty for zero, otherwise both
  // written, nanos truncated to whole microseconds.
  size_t Size() const;
  Result<size_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;
  Status Unmarshal(std::span<const std::uint8_t> data);

  void AppendJSON(std::string& out) const;  // null for zero
  Status ReadJSON(std::string_view json_value);

 private:
  Time time_;
};

}  // namespace trelvix::kube
