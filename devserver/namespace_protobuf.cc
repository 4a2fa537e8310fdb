/*
 * Turns the protobuf body of a Namespace create into the JSON object that the same request would
 * carry as JSON. EachField walks one level of a message and hands its fields to a callback; a
 * nested message is read by calling it again on that field's bytes. NamespaceFromProtobuf goes
 * from the envelope to the kind, then to the payload and its metadata, which ObjectMeta and
 * MapEntry fill in. Fields that no callback picks out are passed over, and the first error ends
 * the walk at every level above it.
 */
#include "devserver/namespace_protobuf.h"

#include <cstdint>
#include <functional>

namespace trelvix::devserver {
namespace {

using nlohmann::json;

// Calls `field(number, wire_type, varint, bytes)` for each field of a message; bounds are
// checked on every read, so a truncated or hostile message is an error, never an overread.
Status EachField(
    std::string_view msg,
    const std::function<Status(uint32_t, uint32_t, uint64_t, std::string_view)>& field) {
  size_t pos = 0;
  auto varint = [&](uint64_t& out) -> bool {
    out = 0;
    // Seven bits a byte, lowest group first, a set high bit meaning that more follow: 0xac 0x02 is
    // 44 + (2 << 7) = 300. The shift bound ends a run after ten bytes, the longest a 64-bit value
    // needs.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos >= msg.size()) return false;
      uint8_t b = static_cast<uint8_t>(msg[pos++]);
      out |= uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  while (pos < msg.size()) {
    uint64_t key = 0;
    if (!varint(key)) return Fail("protobuf: truncated field key");
    // The low three bits are the wire type and the rest the field number: 0x0a is field 1 of type
    // 2, a length and its bytes.
    uint32_t number = static_cast<uint32_t>(key >> 3), wire = static_cast<uint32_t>(key & 7);
    uint64_t value = 0;
    std::string_view bytes;
    switch (wire) {
      case 0:
        if (!varint(value)) return Fail("protobuf: truncated varint");
        break;
      case 1:
      case 5: {
        // Fixed-width values are stepped over, not decoded; the callback gets 0 and empty bytes
        // for them.
        size_t n = wire == 1 ? 8 : 4;
        if (msg.size() - pos < n) return Fail("protobuf: truncated fixed field");
        pos += n;
        break;
      }
      case 2:
        // The length is compared with what remains, not added to pos, since a huge length could
        // wrap the sum around and pass.
        if (!varint(value) || value > msg.size() - pos) return Fail("protobuf: bad length");
        bytes = msg.substr(pos, static_cast<size_t>(value));
        pos += static_cast<size_t>(value);
        break;
      default:
        return Fail("protobuf: unsupported wire type");
    }
    if (auto ok = field(number, wire, value, bytes); !ok) return ok;
  }
  return {};
}

// A protobuf map arrives as one small message per entry, key in field 1 and value in field 2. A
// part left out reads as an empty string, and a repeated key keeps its last value.
Status MapEntry(std::string_view entry, json& into) {
  std::string key, value;
  auto ok = EachField(entry, [&](uint32_t n, uint32_t w, uint64_t, std::string_view b) -> Status {
    if (w == 2 && n == 1) key = std::string(b);
    if (w == 2 && n == 2) value = std::string(b);
    return {};
  });
  if (!ok) return ok;
  into[key] = value;
  return {};
}

Status ObjectMeta(std::string_view msg, json& meta) {
  return EachField(msg, [&](uint32_t n, uint32_t w, uint64_t, std::string_view b) -> Status {
    if (w != 2) return {};
    switch (n) {
      // The protobuf form writes empty strings; JSON leaves them out.
      case 1:
        if (!b.empty()) meta["name"] = std::string(b);
        break;
      case 2:
        if (!b.empty()) meta["generateName"] = std::string(b);
        break;
      case 11:
        // Indexing creates a null member on the first entry, and MapEntry's own indexing turns it
        // into an object; later entries add to it. A message without labels therefore gets no
        // "labels" member.
        return MapEntry(b, meta["labels"]);
      case 12:
        return MapEntry(b, meta["annotations"]);
      case 14:
        meta["finalizers"].push_back(std::string(b));
        break;
      default:
        break;
    }
    return {};
  });
}

}  // namespace

Result<json> NamespaceFromProtobuf(std::string_view body) {
  // The length is given because the magic ends in a NUL, which a plain C string would lose.
  constexpr std::string_view kMagic("k8s\0", 4);
  if (!body.starts_with(kMagic)) return Fail("protobuf: the body does not start with k8s\\0");
  std::string kind, raw;
  auto envelope = EachField(
      body.substr(4), [&](uint32_t n, uint32_t w, uint64_t, std::string_view b) -> Status {
        if (w != 2) return {};
        // Kept aside and parsed once the kind is known, so the two envelope fields may come in
        // either order.
        if (n == 2) raw = std::string(b);
        if (n == 1) {
          return EachField(b,
                           [&](uint32_t tn, uint32_t tw, uint64_t, std::string_view tb) -> Status {
                             if (tw == 2 && tn == 2) kind = std::string(tb);
                             return {};
                           });
        }
        return {};
      });
  if (!envelope) return std::unexpected(envelope.error());
  // An envelope without a kind ends here as well, with an empty string in the message.
  if (kind != "Namespace") return Failf("protobuf: expected a Namespace, got {:?}", kind);
  // Metadata starts as an empty object, so a payload that has none still yields an object there.
  json object = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", json::object()}};
  auto fields = EachField(raw, [&](uint32_t n, uint32_t w, uint64_t, std::string_view b) -> Status {
    if (w == 2 && n == 1) return ObjectMeta(b, object["metadata"]);
    return {};
  });
  if (!fields) return std::unexpected(fields.error());
  return object;
}

}  // namespace trelvix::devserver
