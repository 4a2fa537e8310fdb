#pragma once

// meta/v1 Time: an instant with whole-second JSON form. The zero value is the zero time
// (0001-01-01 00:00:00 UTC), written as JSON null and as an empty protobuf message.

#include <chrono>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::kube {

class Time {
 public:
  Time() = default;  // zero
  static Time Now();
  static Time Unix(std::int64_t seconds, std::int32_t nanos = 0);
  static Time FromChrono(std::chrono::system_clock::time_point tp);
  // RFC 3339 with any offset and optional fraction; "" is an error.
  static Result<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const;
  std::int64_t UnixSeconds() const { return seconds_; }
  std::int32_t Nanos() const { return nanos_; }
  std::chrono::system_clock::time_point ToChrono() const;
  // The same instant without its fraction of a second (what JSON and protobuf carry).
  Time Truncated() const { return Unix(seconds_, 0); }

  // "2021-03-04 05:06:07 +0000 UTC"; zero is "0001-01-01 00:00:00 +0000 UTC".
  std::string String() const;
  // RFC 3339, whole seconds, UTC ("1998-05-05T05:05:05Z").
  std::string RFC3339() const;
  // Query parameter form: RFC 3339, or "" for zero.
  std::string QueryValue() const { return IsZero() ? std::string() : RFC3339(); }

  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;

  // Protobuf body of meta/v1 Time {int64 seconds = 1; int32 nanos = 2}: empty for zero,
  // otherwise seconds and a nanos of 0.
  size_t Size() const;
  Result<size_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;
  // Reads seconds only; an empty body is the zero time.
  Status Unmarshal(std::span<const std::uint8_t> data);

  void AppendJSON(std::string& out) const;  // null for zero
  Status ReadJSON(std::string_view json_value);

 private:
  std::int64_t seconds_ = -62135596800;  // Unix seconds of the zero time
  std::int32_t nanos_ = 0;
};

}  // namespace trelvix::kube
