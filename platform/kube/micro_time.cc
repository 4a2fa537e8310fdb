/*
 * Wraps a Time that keeps full nanoseconds in memory and loses precision only on output: JSON text
 * has six fraction digits, the protobuf body whole microseconds. A value of 123456789 nanoseconds
 * is sent as 123456000, so it no longer equals the original after a round trip.
 */
#include "platform/kube/micro_time.h"

#include "platform/kube/civil_time.h"

namespace trelvix::kube {

MicroTime MicroTime::Now() { return FromTime(Time::Now()); }

MicroTime MicroTime::Unix(std::int64_t seconds, std::int32_t nanos) {
  MicroTime m;
  m.time_ = Time::Unix(seconds, nanos);
  return m;
}

std::string MicroTime::RFC3339Micro() const {
  return civil::FormatRFC3339({time_.UnixSeconds(), time_.Nanos()}, 6);
}

namespace {
// The protobuf body carries whole microseconds.
civil::Instant Body(const Time& t) { return {t.UnixSeconds(), t.Nanos() / 1000 * 1000}; }
}  // namespace

// Must use the same zero flag and body as MarshalToSizedBuffer, or the size would not match the
// bytes written.
size_t MicroTime::Size() const { return civil::TimestampSize(IsZero(), Body(time_)); }

Result<size_t> MicroTime::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  return civil::MarshalTimestamp(buf, IsZero(), Body(time_), "MicroTime");
}

Status MicroTime::Unmarshal(std::span<const std::uint8_t> data) {
  auto t = civil::UnmarshalTimestamp(data);
  if (!t) return std::unexpected(t.error());
  *this = Unix(t->seconds, t->nanos);
  return {};
}

void MicroTime::AppendJSON(std::string& out) const {
  civil::AppendTimestampJSON(out, IsZero(), RFC3339Micro());
}

Status MicroTime::ReadJSON(std::string_view v) {
  auto t = civil::ReadTimestampJSON(v, "MicroTime", 6);
  // A failure returns before the assignment, so the old value stays.
  if (!t) return std::unexpected(t.error());
  *this = *t ? Unix((*t)->seconds, (*t)->nanos) : MicroTime();
  return {};
}

}  // namespace trelvix::kube
