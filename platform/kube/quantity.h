#pragma once

// A resource quantity: a signed decimal number with a unit suffix ("500m", "2Gi", "1e3").
// Values are exact (arbitrary precision), rounded up to whole nano units, and binary-format
// values are capped at 2^63-1 in magnitude. Right after parsing, String() keeps the input
// text when that text is already canonical enough; any change re-canonicalizes.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/proto/text_value.h"

namespace trelvix::kube {

// How a quantity prefers to be written. Kept from the input suffix.
enum class QuantityFormat : std::uint8_t {
  kDecimalExponent,  // 12e6
  kBinarySI,         // 12Mi
  kDecimalSI,        // 12M
};

std::string_view QuantityFormatName(
    QuantityFormat f);  // "DecimalExponent", "BinarySI", "DecimalSI"

// The parser's error values; test with Error::Is.
const Error& ErrQuantityFormatWrong();
const Error& ErrQuantitySuffix();
const Error& ErrQuantityNumeric();

class Quantity {
 public:
  Quantity() = default;  // zero, DecimalSI

  static Result<Quantity> Parse(std::string_view text);
  // For constants in code: aborts the process with "cannot parse '<text>': <error>" on bad text.
  static Quantity MustParse(std::string_view text);
  // value * 10^scale, e.g. FromScaled(5, -3, kDecimalSI) is 5m.
  static Quantity FromScaled(std::int64_t value, std::int32_t scale, QuantityFormat format);
  static Quantity FromInt64(std::int64_t value, QuantityFormat format) {
    return FromScaled(value, 0, format);
  }

  // The text carried by JSON and protobuf: the typed text when kept, else the canonical text.
  std::string String() const;
  // The canonical text, ignoring any kept input text.
  std::string CanonicalString() const;

  QuantityFormat Format() const { return format_; }
  bool IsZero() const { return digits_.empty(); }
  int Sign() const { return digits_.empty() ? 0 : (negative_ ? -1 : 1); }

  // Numeric comparison; the format and the kept text play no part.
  int Cmp(const Quantity& other) const;
  friend bool operator==(const Quantity& a, const Quantity& b) { return a.Cmp(b) == 0; }
  friend std::strong_ordering operator<=>(const Quantity& a, const Quantity& b) {
    return a.Cmp(b) <=> 0;
  }

  // Arithmetic; results are re-canonicalized (the kept text is dropped).
  void Neg();
  void Add(const Quantity& other);
  void Sub(const Quantity& other);

  // The value as a whole number; false when it has a fraction or does not fit int64.
  bool AsInt64(std::int64_t& out) const;
  // The value in thousandths, rounded up (away from zero); saturates at the int64 bounds.
  std::int64_t MilliValue() const;
  // The value rounded up to whole units; saturates at the int64 bounds.
  std::int64_t Value() const;

  // Protobuf body of message resource.Quantity { string string = 1 }.
  size_t Size() const;
  // Writes so the encoding ends at buf.end(); returns the byte count. buf.size() >= Size().
  trelvix::Result<size_t> MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;
  // Merging decode of the body; a parse error of the text fails the decode.
  trelvix::Status Unmarshal(std::span<const std::uint8_t> data);

  // Appends the JSON value: a string holding String() ("0" for zero).
  void AppendJSON(std::string& out) const;
  // One complete JSON value: a string, a bare number or null (zero).
  trelvix::Status ReadJSON(std::string_view json_value);

 private:
  // Sets digits_ from `digits` (a magnitude, maybe with leading zeros) and exp10_.
  void Normalize(std::string digits);
  void DropText() { text_.clear(); }

  // value = (negative_ ? -1 : 1) * digits_ * 10^exp10_; digits_ has no leading zeros and is
  // empty for zero. Both texts are one word: a cached object holds many quantities.
  proto::Text digits_;
  proto::Text text_;  // the input text when kept as typed
  std::int64_t exp10_ = 0;
  QuantityFormat format_ = QuantityFormat::kDecimalSI;
  bool negative_ = false;
};

}  // namespace trelvix::kube
