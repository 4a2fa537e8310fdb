#include "platform/kube/micro_time.h"

#include "platform/base/nlohmann_json.h"
#include "platform/kube/civil_time.h"
#include "platform/kube/wire.h"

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
std::int32_t MicroNanos(const Time& t) { return t.Nanos() / 1000 * 1000; }
}  // namespace

size_t MicroTime::Size() const {
  if (IsZero()) return 0;
  return 1 + wire::VarintSize(static_cast<std::uint64_t>(time_.UnixSeconds())) + 1 +
         wire::VarintSize(static_cast<std::uint64_t>(MicroNanos(time_)));
}

Result<size_t> MicroTime::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  size_t need = Size();
  if (buf.size() < need) {
    return Failf("proto: MicroTime: buffer of {} bytes, need {}", buf.size(), need);
  }
  if (need == 0) return 0;
  size_t i = wire::PutVarintBefore(buf, buf.size(), static_cast<std::uint64_t>(MicroNanos(time_)));
  buf[--i] = 0x10;
  i = wire::PutVarintBefore(buf, i, static_cast<std::uint64_t>(time_.UnixSeconds()));
  buf[--i] = 0x08;
  return need;
}

Status MicroTime::Unmarshal(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    *this = MicroTime();
    return {};
  }
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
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
      if (tag->field == 1) {
        seconds = static_cast<std::int64_t>(*v);
      } else {
        nanos = static_cast<std::int32_t>(*v);
      }
    } else {
      auto n = wire::SkipField(data, start);
      if (!n) return std::unexpected(n.error());
      pos = start + *n;
    }
  }
  *this = Unix(seconds, nanos);
  return {};
}

void MicroTime::AppendJSON(std::string& out) const {
  if (IsZero()) {
    out += "null";
    return;
  }
  out += '"';
  out += RFC3339Micro();
  out += '"';
}

Status MicroTime::ReadJSON(std::string_view v) {
  nlohmann::json j = nlohmann::json::parse(v, nullptr, false);
  if (j.is_discarded()) return Failf("MicroTime: invalid JSON value {}", v);
  if (j.is_null()) {
    *this = MicroTime();
    return {};
  }
  if (!j.is_string()) return Failf("MicroTime: JSON value is not a string: {}", v);
  auto i = civil::ParseRFC3339(j.get<std::string>(), 6);
  if (!i) return std::unexpected(i.error());
  *this = Unix(i->seconds, i->nanos);
  return {};
}

}  // namespace trelvix::kube
