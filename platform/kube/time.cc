/*
 * Keeps an instant as Unix seconds plus nanoseconds and converts it to and from chrono, text, JSON
 * and protobuf, leaving calendar and encoding work to the civil helpers. Unix brings the pair into
 * one normal form, which the member-by-member comparison depends on. The readers assign only after
 * a successful decode, so a failed read leaves the old value.
 */
#include "platform/kube/time.h"

#include "platform/kube/civil_time.h"

namespace trelvix::kube {

Time Time::Now() { return FromChrono(std::chrono::system_clock::now()); }

Time Time::Unix(std::int64_t seconds, std::int32_t nanos) {
  // Normalise nanos into [0, 1e9).
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
  // The remainder takes the sign of the dividend, so a second is borrowed: Unix(0, -1) becomes
  // seconds -1 and nanos 999999999.
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  Time t;
  t.seconds_ = seconds;
  t.nanos_ = nanos;
  return t;
}

Time Time::FromChrono(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Both parts round toward zero and may be negative; -1.5 s gives -1 and -500000000, which Unix
  // turns into -2 and 500000000.
  std::int64_t s = ns / 1000000000, n = ns % 1000000000;
  return Unix(s, static_cast<std::int32_t>(n));
}

std::chrono::system_clock::time_point Time::ToChrono() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seconds_) + std::chrono::nanoseconds(nanos_)));
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto i = civil::ParseRFC3339(text, -1);
  if (!i) return std::unexpected(i.error());
  return Unix(i->seconds, i->nanos);
}

// The constant must match the default of seconds_, or a default Time would not count as zero.
bool Time::IsZero() const { return seconds_ == civil::kZeroUnixSeconds && nanos_ == 0; }

std::string Time::String() const { return civil::FormatGoString({seconds_, nanos_}); }

std::string Time::RFC3339() const { return civil::FormatRFC3339({seconds_, nanos_}, 0); }

// The body carries whole seconds only: nanos is written as 0 and not read.
size_t Time::Size() const { return civil::TimestampSize(IsZero(), {seconds_, 0}); }

Result<size_t> Time::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  // Passes the same values as Size, so a buffer of that size fits.
  return civil::MarshalTimestamp(buf, IsZero(), {seconds_, 0}, "Time");
}

Status Time::Unmarshal(std::span<const std::uint8_t> data) {
  auto t = civil::UnmarshalTimestamp(data);
  if (!t) return std::unexpected(t.error());
  *this = Unix(t->seconds, 0);
  return {};
}

void Time::AppendJSON(std::string& out) const {
  civil::AppendTimestampJSON(out, IsZero(), RFC3339());
}

Status Time::ReadJSON(std::string_view v) {
  // The result has two layers: an error for bad input, and an empty value for null, which becomes
  // the zero time.
  auto t = civil::ReadTimestampJSON(v, "Time", -1);
  if (!t) return std::unexpected(t.error());
  *this = *t ? Unix((*t)->seconds, (*t)->nanos) : Time();
  return {};
}

}  // namespace trelvix::kube
