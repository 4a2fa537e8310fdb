/*
 * Converts a JSON value held as raw text to and from protobuf and JSON. The state is raw_, an
 * optional string: no value gives no output bytes, while an empty string still gives a field of
 * length zero. Writing sizes the field first, then fills the buffer from its end.
 */
#include "platform/kube/raw_bytes.h"

#include "platform/base/nlohmann_json.h"
#include "platform/kube/wire.h"

namespace trelvix::kube::internal {

template <typename Tag>
size_t RawBytes<Tag>::Size() const {
  return raw_ ? wire::LenFieldSize(raw_->size()) : 0;
}

template <typename Tag>
Result<size_t> RawBytes<Tag>::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  size_t need = Size();
  if (buf.size() < need) {
    return Failf("proto: {}: buffer of {} bytes, need {}", Tag::kMessage, buf.size(), need);
  }
  if (!raw_) return 0;
  // For the value {} the bytes 7b 7d go at the end, then length 02 before them, then tag 0a (field
  // 1, wire type 2).
  size_t i = wire::PutBytesBefore(buf, buf.size(), *raw_);
  i = wire::PutVarintBefore(buf, i, raw_->size());
  buf[--i] = 0x0a;
  return need;
}

template <typename Tag>
Status RawBytes<Tag>::Unmarshal(std::span<const std::uint8_t> data) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start = pos;
    auto tag = wire::ReadTag(data, pos, Tag::kMessage);
    if (!tag) return std::unexpected(tag.error());
    if (tag->field == 1) {
      if (tag->wire_type != 2)
        return std::unexpected(wire::WrongWireType(tag->wire_type, Tag::kField));
      auto p = wire::ReadLengthDelimited(data, pos);
      if (!p) return std::unexpected(p.error());
      // A repeated field 1 replaces the earlier one, so the last wins.
      raw_.emplace(reinterpret_cast<const char*>(p->data()), p->size());
    } else {
      // Skipping counts from the tag, since ReadTag has already moved pos past it.
      auto n = wire::SkipField(data, start);
      if (!n) return std::unexpected(n.error());
      pos = start + *n;
    }
  }
  return {};
}

template <typename Tag>
Status RawBytes<Tag>::ReadJSON(std::string_view v) {
  std::string_view t = v;
  while (!t.empty() && std::string_view(" \t\r\n").find(t.front()) != std::string_view::npos)
    t.remove_prefix(1);
  while (!t.empty() && std::string_view(" \t\r\n").find(t.back()) != std::string_view::npos)
    t.remove_suffix(1);
  if (t == "null") return {};
  // Kept verbatim, so it must be one well-formed value or we would write broken JSON later.
  if (!nlohmann::json::accept(t)) return Failf("{}: invalid JSON value", Tag::kMessage);
  raw_ = std::string(t);
  return {};
}

// The header declares these extern, so a new tag needs a line in both places.
template class RawBytes<RawExtensionTag>;
template class RawBytes<FieldsV1Tag>;

}  // namespace trelvix::kube::internal
