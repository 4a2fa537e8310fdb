/*
 * Holds an int32 or a string and converts it to and from plain text, protobuf bytes and JSON. A
 * type tag says which stored field counts, and the factories leave the other at its default. Size
 * and MarshalToSizedBuffer must agree byte for byte, since the buffer is filled from its end
 * towards the front. Unmarshal updates the current fields one by one, whereas ReadJSON replaces
 * the whole value, and only on success.
 */
#include "platform/kube/int_or_string.h"

#include <charconv>

#include "platform/base/nlohmann_json.h"
#include "platform/kube/wire.h"

namespace trelvix::kube {

IntOrString IntOrString::FromInt(std::int32_t v) {
  IntOrString x;
  x.int_val_ = v;
  return x;
}

IntOrString IntOrString::FromString(std::string s) {
  IntOrString x;
  x.type_ = Type::kString;
  x.str_val_ = std::move(s);
  return x;
}

IntOrString IntOrString::Parse(std::string_view text) {
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be consumed and fit int32: "12" becomes Int, while "12x", "+5" and
  // "2147483648" stay strings.
  if (ec == std::errc() && p == text.data() + text.size() && !text.empty()) return FromInt(v);
  return FromString(std::string(text));
}

std::int32_t IntOrString::IntValue() const {
  if (type_ == Type::kInt) return int_val_;
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(str_val_.data(), str_val_.data() + str_val_.size(), v);
  // The full string must be a number, so "7" gives 7 but "25%" gives 0.
  return (ec == std::errc() && p == str_val_.data() + str_val_.size()) ? v : 0;
}

std::string IntOrString::String() const {
  return type_ == Type::kString ? str_val_ : std::to_string(IntValue());
}

size_t IntOrString::Size() const {
  return 1 + wire::VarintSize(static_cast<std::uint64_t>(type_)) + 1 +
         wire::VarintSize(static_cast<std::uint64_t>(static_cast<std::int64_t>(int_val_))) +
         wire::LenFieldSize(str_val_.size());
}

Result<size_t> IntOrString::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  size_t need = Size();
  if (buf.size() < need) {
    return Failf("proto: IntOrString: buffer of {} bytes, need {}", buf.size(), need);
  }
  // Written last field first, because each length and tag goes in front of what is already placed;
  // the message ends at the end of buf, even when buf is larger.
  size_t i = wire::PutBytesBefore(buf, buf.size(), str_val_);
  i = wire::PutVarintBefore(buf, i, str_val_.size());
  // A tag is the field number times 8 plus the wire type: 3 * 8 + 2 is 0x1a.
  buf[--i] = 0x1a;
  // int32 is sign-extended: a negative value takes ten bytes.
  i = wire::PutVarintBefore(buf, i,
                            static_cast<std::uint64_t>(static_cast<std::int64_t>(int_val_)));
  buf[--i] = 0x10;
  i = wire::PutVarintBefore(buf, i, static_cast<std::uint64_t>(type_));
  buf[--i] = 0x08;
  return need;
}

// Fields missing from the input keep their old values, and a repeated field takes the last one
// read.
Status IntOrString::Unmarshal(std::span<const std::uint8_t> data) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start = pos;
    auto tag = wire::ReadTag(data, pos, "IntOrString");
    if (!tag) return std::unexpected(tag.error());
    switch (tag->field) {
      case 1:
      case 2: {
        if (tag->wire_type != 0) {
          return std::unexpected(
              wire::WrongWireType(tag->wire_type, tag->field == 1 ? "Type" : "IntVal"));
        }
        auto v = wire::ReadVarint(data, pos);
        if (!v) return std::unexpected(v.error());
        if (tag->field == 1) {
          type_ = static_cast<Type>(static_cast<std::int64_t>(*v));
        } else {
          // Keeping the low 32 bits undoes the sign extension, so the ten-byte varint for -5 comes
          // back as -5.
          int_val_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
        }
        break;
      }
      case 3: {
        if (tag->wire_type != 2)
          return std::unexpected(wire::WrongWireType(tag->wire_type, "StrVal"));
        auto p = wire::ReadLengthDelimited(data, pos);
        if (!p) return std::unexpected(p.error());
        str_val_.assign(reinterpret_cast<const char*>(p->data()), p->size());
        break;
      }
      default: {
        // The skipped length is counted from the tag, so the position is set from start, not from
        // after the tag.
        auto n = wire::SkipField(data, start);
        if (!n) return std::unexpected(n.error());
        pos = start + *n;
      }
    }
  }
  return {};
}

void IntOrString::AppendJSON(std::string& out) const {
  if (type_ == Type::kString) {
    // Invalid UTF-8 is replaced, since the default handler would throw.
    out += nlohmann::json(str_val_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    out += std::to_string(int_val_);
  }
}

Status IntOrString::ReadJSON(std::string_view v) {
  // Strips leading whitespace so that the first character can tell a string from other values
  // below.
  while (!v.empty() &&
         (v.front() == ' ' || v.front() == '\n' || v.front() == '\t' || v.front() == '\r')) {
    v.remove_prefix(1);
  }
  nlohmann::json j = nlohmann::json::parse(v, nullptr, false);
  if (j.is_discarded()) return Failf("IntOrString: invalid JSON value {}", v);
  if (!v.empty() && v.front() == '"') {
    *this = FromString(j.get<std::string>());
    return {};
  }
  if (j.is_null()) {
    *this = FromInt(0);
    return {};
  }
  if (!j.is_number_integer()) return Failf("IntOrString: cannot read {} as int32", v);
  auto n = j.get<std::int64_t>();
  // nlohmann stores non-negative integers as unsigned, so 80 enters this branch and passes the
  // inner check; 2147483648 and -2147483649 are refused.
  if (j.is_number_unsigned() || n < INT32_MIN || n > INT32_MAX) {
    if (!(j.is_number_unsigned() && j.get<std::uint64_t>() <= INT32_MAX)) {
      return Failf("IntOrString: {} does not fit int32", v);
    }
  }
  *this = FromInt(static_cast<std::int32_t>(n));
  return {};
}

}  // namespace trelvix::kube
