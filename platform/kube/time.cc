#include "platform/kube/time.h"

#include "platform/base/nlohmann_json.h"
#include "platform/kube/civil_time.h"
#include "platform/kube/wire.h"

namespace trelvix::kube {

Time Time::Now() { return FromChrono(std::chrono::system_clock::now()); }

Time Time::Unix(std::int64_t seconds, std::int32_t nanos) {
  // Normalise nanos into [0, 1e9).
  seconds += nanos / 1000000000;
  nanos %= 1000000000;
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

bool Time::IsZero() const { return seconds_ == civil::kZeroUnixSeconds && nanos_ == 0; }

std::string Time::String() const { return civil::FormatGoString({seconds_, nanos_}); }

std::string Time::RFC3339() const { return civil::FormatRFC3339({seconds_, nanos_}, 0); }

size_t Time::Size() const {
  if (IsZero()) return 0;
  return 1 + wire::VarintSize(static_cast<std::uint64_t>(seconds_)) + 2;
}

Result<size_t> Time::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  size_t need = Size();
  if (buf.size() < need) return Failf("proto: Time: buffer of {} bytes, need {}", buf.size(), need);
  if (need == 0) return 0;
  size_t i = buf.size();
  buf[--i] = 0x00;  // nanos: whole seconds only
  buf[--i] = 0x10;
  i = wire::PutVarintBefore(buf, i, static_cast<std::uint64_t>(seconds_));
  buf[--i] = 0x08;
  return need;
}

Status Time::Unmarshal(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    *this = Time();
    return {};
  }
  std::int64_t seconds = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start = pos;
    auto tag = wire::ReadTag(data, pos, "Timestamp");
    if (!tag) return std::unexpected(tag.error());
    if (tag->field == 1 || tag->field == 2) {
      if (tag->wire_type != 0) {
        return std::unexpected(
            wire::WrongWireType(tag->wire_type, tag->field == 1 ? "Seconds" : "Nanos"));
      }
      auto v = wire::ReadVarint(data, pos);
      if (!v) return std::unexpected(v.error());
      if (tag->field == 1) seconds = static_cast<std::int64_t>(*v);
    } else {
      auto n = wire::SkipField(data, start);
      if (!n) return std::unexpected(n.error());
      pos = start + *n;
    }
  }
  *this = Unix(seconds, 0);
  return {};
}

void Time::AppendJSON(std::string& out) const {
  if (IsZero()) {
    out += "null";
    return;
  }
  out += '"';
  out += RFC3339();
  out += '"';
}

Status Time::ReadJSON(std::string_view v) {
  nlohmann::json j = nlohmann::json::parse(v, nullptr, false);
  if (j.is_discarded()) return Failf("Time: invalid JSON value {}", v);
  if (j.is_null()) {
    *this = Time();
    return {};
  }
  if (!j.is_string()) return Failf("Time: JSON value is not a string: {}", v);
  auto t = ParseRFC3339(j.get<std::string>());
  if (!t) return std::unexpected(t.error());
  *this = *t;
  return {};
}

}  // namespace trelvix::kube
