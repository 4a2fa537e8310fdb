/*
 * Parses, formats, compares, adds and encodes exact decimal quantities with unit suffixes. Parse
 * cuts the text into pieces, turns the suffix into a base and exponent, and hands the digits to
 * Normalize, which strips leading zeros and rounds up to whole nano units. The value then lives as
 * a digit string times a power of ten, worked on through the decimal helpers. The input text is
 * kept beside it only when KeepsText accepts it; String prefers that text, so arithmetic must drop
 * it. JSON and protobuf both carry the String text and read it back through Parse.
 */
#include "platform/kube/quantity.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/kube/decimal.h"
#include "platform/kube/wire.h"

namespace trelvix::kube {
namespace {

constexpr std::int64_t kMinExp10 = -9;  // values are held in whole nano units at least

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The views point into the text given to Split (or at a literal "0"), so that text must outlive
// them.
struct Pieces {
  bool positive = true;
  std::string_view num;    // integer digits, leading zeros stripped, "0" when none
  std::string_view denom;  // fraction digits
  std::string_view suffix;
};

// Splits "<sign><digits>.<digits><suffix>" the way the published parser does, including its
// leniency (".", "-", "1." and "e3" are all accepted).
Result<Pieces> Split(std::string_view s) {
  Pieces p;
  size_t pos = 0, end = s.size();
  if (pos < end && (s[0] == '-' || s[0] == '+')) {
    p.positive = s[0] == '+';
    ++pos;
  }
  while (pos < end && s[pos] == '0') ++pos;
  // Only a sign or zeros were given, as in "-", "00" or "-0": the value is zero with no suffix.
  if (pos >= end) {
    p.num = "0";
    return p;
  }
  size_t i = pos;
  while (i < end && IsDigit(s[i])) ++i;
  p.num = s.substr(pos, i - pos);
  if (p.num.empty()) p.num = "0";
  pos = i;
  if (pos < end && s[pos] == '.') {
    ++pos;
    i = pos;
    while (i < end && IsDigit(s[i])) ++i;
    p.denom = s.substr(pos, i - pos);
    pos = i;
  }
  size_t suffix_start = pos;
  // This takes a run of suffix letters without checking that they form a known unit, so "1Ki1"
  // gets through here and is refused by Interpret. Anything left over, as in "1.1.M", is a format
  // error.
  while (pos < end && std::string_view("eEinumkKMGTP").find(s[pos]) != std::string_view::npos) {
    ++pos;
  }
  if (pos < end && (s[pos] == '-' || s[pos] == '+')) ++pos;
  while (pos < end && IsDigit(s[pos])) ++pos;
  if (pos < end) return std::unexpected(ErrQuantityFormatWrong());
  p.suffix = s.substr(suffix_start);
  return p;
}

struct SuffixInfo {
  int base;  // 10 or 2
  std::int64_t exponent;
  QuantityFormat format;
};

Result<SuffixInfo> Interpret(std::string_view suf) {
  static constexpr std::pair<std::string_view, int> kDec[] = {
      {"n", -9}, {"u", -6}, {"m", -3}, {"", 0},   {"k", 3},
      {"M", 6},  {"G", 9},  {"T", 12}, {"P", 15}, {"E", 18}};
  static constexpr std::pair<std::string_view, int> kBin[] = {{"Ki", 10}, {"Mi", 20}, {"Gi", 30},
                                                              {"Ti", 40}, {"Pi", 50}, {"Ei", 60}};
  // The tables come before the exponent form, so a lone "E" means 10^18 while "E6" is read as an
  // exponent.
  for (auto& [s, e] : kDec) {
    if (s == suf) return SuffixInfo{10, e, QuantityFormat::kDecimalSI};
  }
  for (auto& [s, e] : kBin) {
    if (s == suf) return SuffixInfo{2, e, QuantityFormat::kBinarySI};
  }
  if (suf.size() > 1 && (suf[0] == 'e' || suf[0] == 'E')) {
    std::string_view digits = suf.substr(1);
    // std::from_chars accepts a leading '-' but not a '+', so the plus is removed first.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The exponent must be a whole number of sane size (the published parser truncates
    // anything beyond 32 bits, which silently changes the value).
    if (ec == std::errc() && ptr == digits.data() + digits.size() && !digits.empty() &&
        v >= std::numeric_limits<std::int32_t>::min() &&
        v <= std::numeric_limits<std::int32_t>::max()) {
      return SuffixInfo{10, v, QuantityFormat::kDecimalExponent};
    }
  }
  return std::unexpected(ErrQuantitySuffix());
}

// Whether the published parser's int64 fast path would keep the input text as String().
bool KeepsText(const Pieces& p, const SuffixInfo& si) {
  // Precision is the count of decimal digits still to spare; below zero the text is not kept.
  // Decimal input has 18 digits to use. For binary, "1Gi" gives 15 - 1 - 9 - 1 = 4, while "1Pi"
  // gives 15 - 1 - 15 - 1 = -2. A binary number with a fraction is never kept.
  std::int64_t precision = 0, scale = 0;
  std::int64_t mantissa = 1;
  if (si.format == QuantityFormat::kBinarySI) {
    if (si.exponent >= 0 && p.denom.empty()) {
      mantissa = std::int64_t{1} << si.exponent;
      precision = 15 - static_cast<std::int64_t>(p.num.size()) -
                  static_cast<std::int64_t>(static_cast<float>(si.exponent) * 3 / 10) - 1;
    } else {
      precision = -1;
    }
  } else {
    scale = si.exponent;
    precision = 18 - static_cast<std::int64_t>(p.num.size() + p.denom.size());
  }
  if (precision < 0) return false;
  scale -= static_cast<std::int64_t>(p.denom.size());
  if (scale < kMinExp10) return false;
  std::string shifted = std::string(p.num) + std::string(p.denom);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(shifted.data(), shifted.data() + shifted.size(), value);
  if (ec != std::errc()) return false;
  std::int64_t product = 0;
  if (__builtin_mul_overflow(value, mantissa, &product)) return false;
  // A multiple of 8 might also divide by 1024 and need a larger unit, so it is left to
  // CanonicalString: "1024Mi" becomes "1Gi", while "3Mi" is kept.
  if (si.format == QuantityFormat::kBinarySI) return si.exponent % 10 == 0 && (value & 7) != 0;
  // The text is kept when its scale fits an SI step and its digits need no shortening: "100.035k"
  // has scale 3 - 3 = 0 and digits 100035, so it stays, while "1.5" has scale -1 and becomes
  // "1500m".
  return scale % 3 == 0 && !shifted.ends_with("000") && shifted[0] != '0';
}

}  // namespace

std::string_view QuantityFormatName(QuantityFormat f) {
  switch (f) {
    case QuantityFormat::kDecimalExponent:
      return "DecimalExponent";
    case QuantityFormat::kBinarySI:
      return "BinarySI";
    case QuantityFormat::kDecimalSI:
      return "DecimalSI";
  }
  return "";
}

const Error& ErrQuantityFormatWrong() {
  static const Error e = Error::Sentinel(
      "quantities must match the regular expression "
      "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  return e;
}
const Error& ErrQuantitySuffix() {
  static const Error e = Error::Sentinel("unable to parse quantity's suffix");
  return e;
}
const Error& ErrQuantityNumeric() {
  static const Error e = Error::Sentinel("unable to parse numeric part of quantity");
  return e;
}

Result<Quantity> Quantity::Parse(std::string_view text) {
  if (text.empty()) return std::unexpected(ErrQuantityFormatWrong());
  Quantity q;
  if (text == "0") {
    q.text_ = "0";
    return q;
  }
  auto pieces = Split(text);
  if (!pieces) return std::unexpected(pieces.error());
  auto si = Interpret(pieces->suffix);
  if (!si) return std::unexpected(si.error());

  q.format_ = si->format;
  q.negative_ = !pieces->positive;
  std::string digits = std::string(pieces->num) + std::string(pieces->denom);
  // Each fraction digit lowers the power by one: "1.5Gi" starts as digits 15 and exponent -1, and
  // the loop below then multiplies the digits by 1024 three times.
  q.exp10_ = -static_cast<std::int64_t>(pieces->denom.size());
  if (si->base == 10) {
    q.exp10_ += si->exponent;
  } else {
    for (std::int64_t e = 0; e < si->exponent; e += 10) decimal::MulSmall(digits, 1024);
  }
  q.Normalize(std::move(digits));
  if (q.format_ == QuantityFormat::kBinarySI && !q.IsZero()) {
    // Binary values are capped at int64's range; fractions of one unit read as decimal.
    static const std::string kMax = "9223372036854775807";
    // The cap is on the magnitude, so "-9Ei" ends at -9223372036854775807, not at the int64
    // minimum.
    if (decimal::CmpMag(q.digits_, q.exp10_, kMax, 0) > 0) {
      q.digits_ = kMax;
      q.exp10_ = 0;
    }
    if (decimal::CmpMag(q.digits_, q.exp10_, "1", 0) < 0) q.format_ = QuantityFormat::kDecimalSI;
  }
  if (KeepsText(*pieces, *si)) q.text_ = std::string(text);
  return q;
}

Quantity Quantity::MustParse(std::string_view text) {
  auto q = Parse(text);
  if (!q) {
    std::fprintf(stderr, "cannot parse '%.*s': %s\n", static_cast<int>(text.size()), text.data(),
                 q.error().What().c_str());
    std::abort();
  }
  return *q;
}

Quantity Quantity::FromScaled(std::int64_t value, std::int32_t scale, QuantityFormat format) {
  Quantity q;
  q.format_ = format;
  q.negative_ = value < 0;
  // Negating in unsigned arithmetic gives the right magnitude even for INT64_MIN, whose negative
  // does not fit int64.
  std::uint64_t mag = value < 0 ? 0 - static_cast<std::uint64_t>(value) : value;
  q.exp10_ = scale;
  q.Normalize(std::to_string(mag));
  return q;
}

// Callers must set exp10_ and negative_ first: exp10_ decides the rounding, and a zero clears
// both, so there is no negative zero. Trailing zeros may stay in digits_.
void Quantity::Normalize(std::string digits) {
  size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) {
    digits.clear();
  } else if (nz > 0) {
    digits.erase(0, nz);
  }
  if (digits.empty()) {
    digits_.clear();
    negative_ = false;
    exp10_ = 0;
    return;
  }
  // Anything below one nano unit rounds up, away from zero, so a tiny request is never zero.
  if (exp10_ < kMinExp10) {
    // Example: 0.00000012345 arrives as 12345 with exponent -11, so two digits are dropped; 45 is
    // not zero, hence 123 becomes 124 and the value is 124n. If all the digits are dropped the
    // result is 1.
    std::uint64_t drop = static_cast<std::uint64_t>(kMinExp10 - exp10_);
    if (drop >= digits.size()) {
      digits = "1";
    } else {
      bool rest = digits.find_first_not_of('0', digits.size() - drop) != std::string::npos;
      digits.resize(digits.size() - drop);
      if (rest) decimal::AddOne(digits);
      nz = digits.find_first_not_of('0');
      digits.erase(0, nz == std::string::npos ? digits.size() : nz);
      if (digits.empty()) digits = "1";
    }
    exp10_ = kMinExp10;
  }
  digits_ = digits;
}

std::string Quantity::String() const {
  if (!text_.empty()) return text_.str();
  return CanonicalString();
}

std::string Quantity::CanonicalString() const {
  if (IsZero()) return "0";
  std::string d = digits_.str();
  std::int64_t e = exp10_;
  decimal::StripTrailingZeros(d, e);
  QuantityFormat f = format_;
  if (f == QuantityFormat::kBinarySI) {
    // Binary suffixes only for whole numbers of at least 1024 in magnitude.
    if (decimal::CmpMag(d, e, "1024", 0) < 0 || e < 0) f = QuantityFormat::kDecimalSI;
  }
  std::string out = negative_ ? "-" : "";
  if (f == QuantityFormat::kBinarySI) {
    d.append(static_cast<size_t>(e), '0');
    int exp1024 = 0;
    // Divides a copy, so a nonzero remainder leaves d as the last exact quotient. 1.5Gi is
    // 1610612736, which divides twice to 1536 and then leaves 512, giving "1536Mi".
    while (exp1024 < 6) {
      std::string q = d;
      if (decimal::DivSmall(q, 1024) != 0) break;
      d = std::move(q);
      ++exp1024;
    }
    static constexpr std::string_view kBin[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    out += d;
    out += kBin[exp1024];
    return out;
  }
  // Lowers the exponent to a multiple of 3; the added 3 keeps the remainder nonnegative for
  // negative exponents. For 1.1Ki the digits are 11264 with exponent -1: r is 2, so two zeros go
  // on and the exponent becomes -3, giving "1126400m".
  std::int64_t r = ((e % 3) + 3) % 3;
  d.append(static_cast<size_t>(r), '0');
  e -= r;
  if (f == QuantityFormat::kDecimalExponent) {
    out += d;
    if (e != 0) out += "e" + std::to_string(e);
    return out;
  }
  // Beyond the largest SI suffix the digits grow instead, so the text still reads back exactly.
  if (e > 18) {
    d.append(static_cast<size_t>(e - 18), '0');
    e = 18;
  }
  static constexpr std::string_view kDec[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
  out += d;
  // Normalize keeps exponents at -9 or above, so the index starts at 0 for "n" and, with the limit
  // of 18 above, ends at 9 for "E".
  out += kDec[(e + 9) / 3];
  return out;
}

int Quantity::Cmp(const Quantity& other) const {
  if (Sign() != other.Sign()) return Sign() < other.Sign() ? -1 : 1;
  if (Sign() == 0) return 0;
  int c = decimal::CmpMag(digits_, exp10_, other.digits_, other.exp10_);
  return negative_ ? -c : c;
}

void Quantity::Neg() {
  if (!IsZero()) negative_ = !negative_;
  DropText();
}

void Quantity::Add(const Quantity& other) {
  DropText();
  if (other.IsZero()) return;
  // Zero takes over the other value's format as well, so a total that starts at the default zero
  // is written in the units of its first nonzero addend.
  if (IsZero()) {
    negative_ = other.negative_;
    digits_ = other.digits_;
    exp10_ = other.exp10_;
    format_ = other.format_;
    return;
  }
  std::string a = digits_.str(), b = other.digits_.str();
  // Both are brought to the smaller exponent by adding zeros: 1k + 500m becomes 1000000 + 500 at
  // exponent -3.
  std::int64_t e = std::min(exp10_, other.exp10_);
  a.append(static_cast<size_t>(exp10_ - e), '0');
  b.append(static_cast<size_t>(other.exp10_ - e), '0');
  std::string sum;
  if (negative_ == other.negative_) {
    // Opposite signs subtract the smaller magnitude from the larger, and the result takes the
    // larger one's sign; Normalize clears the sign if they cancel out.
    sum = decimal::AddMag(a, b);
  } else if (decimal::CmpMag(a, 0, b, 0) >= 0) {
    sum = decimal::SubMag(a, b);
  } else {
    sum = decimal::SubMag(b, a);
    negative_ = other.negative_;
  }
  exp10_ = e;
  Normalize(std::move(sum));
}

void Quantity::Sub(const Quantity& other) {
  Quantity n = other;
  n.Neg();
  Add(n);
}

bool Quantity::AsInt64(std::int64_t& out) const {
  if (IsZero()) {
    out = 0;
    return true;
  }
  std::string d = digits_.str();
  std::int64_t e = exp10_;
  decimal::StripTrailingZeros(d, e);
  // Refuses fractions and anything above 19 digits before the zeros are appended, so a huge
  // exponent costs no memory. out is written only on success.
  if (e < 0 || static_cast<std::uint64_t>(e) + d.size() > 19) return false;
  d.append(static_cast<size_t>(e), '0');
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), mag);
  if (ec != std::errc()) return false;
  if (negative_) {
    if (mag > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<std::int64_t>(0 - mag);
  } else {
    if (mag > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(mag);
  }
  return true;
}

namespace {
// The value times 10^shift, rounded away from zero, saturated to int64.
std::int64_t ScaledSaturated(bool negative, std::string_view digits, std::int64_t exp10,
                             std::int64_t shift) {
  if (digits.empty()) return 0;
  std::string d(digits);
  std::int64_t e = exp10 + shift;
  const std::int64_t limit = negative ? INT64_MIN : INT64_MAX;
  if (e >= 0) {
    if (static_cast<std::uint64_t>(e) + d.size() > 19) return limit;
    d.append(static_cast<size_t>(e), '0');
  } else {
    std::uint64_t drop = static_cast<std::uint64_t>(-e);
    bool rest;
    if (drop >= d.size()) {
      d = "1";
    } else {
      // 1500m with shift 0 drops three digits: 1 stays, 500 is not zero, so the result is 2.
      rest = d.find_first_not_of('0', d.size() - drop) != std::string::npos;
      d.resize(d.size() - drop);
      if (rest) decimal::AddOne(d);
    }
  }
  std::uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(d.data(), d.data() + d.size(), mag);
  if (ec != std::errc()) return limit;
  if (negative) {
    return mag > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MIN
                                                       : -static_cast<std::int64_t>(mag);
  }
  return mag > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(mag);
}
}  // namespace

std::int64_t Quantity::MilliValue() const { return ScaledSaturated(negative_, digits_, exp10_, 3); }
std::int64_t Quantity::Value() const { return ScaledSaturated(negative_, digits_, exp10_, 0); }

size_t Quantity::Size() const { return wire::LenFieldSize(String().size()); }

Result<size_t> Quantity::MarshalToSizedBuffer(std::span<std::uint8_t> buf) const {
  std::string s = String();
  size_t need = wire::LenFieldSize(s.size());
  if (buf.size() < need)
    return Failf("proto: Quantity: buffer of {} bytes, need {}", buf.size(), need);
  // Written back to front: the text, then its length, then the tag byte 0x0a (field 1,
  // length-delimited), so the encoding ends at the end of buf.
  size_t i = wire::PutBytesBefore(buf, buf.size(), s);
  i = wire::PutVarintBefore(buf, i, s.size());
  buf[--i] = 0x0a;
  return buf.size() - i;
}

// Each field 1 replaces the whole value, so the last one wins; with no field 1 the value stays as
// it was. If a later field fails, the earlier assignment remains.
Status Quantity::Unmarshal(std::span<const std::uint8_t> data) {
  size_t pos = 0;
  while (pos < data.size()) {
    size_t start = pos;
    auto tag = wire::ReadTag(data, pos, "Quantity");
    if (!tag) return std::unexpected(tag.error());
    if (tag->field == 1) {
      if (tag->wire_type != 2)
        return std::unexpected(wire::WrongWireType(tag->wire_type, "String_"));
      auto payload = wire::ReadLengthDelimited(data, pos);
      if (!payload) return std::unexpected(payload.error());
      auto q =
          Parse(std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
      if (!q) return std::unexpected(q.error());
      *this = std::move(*q);
    } else {
      auto n = wire::SkipField(data, start);
      if (!n) return std::unexpected(n.error());
      pos = start + *n;
    }
  }
  return {};
}

void Quantity::AppendJSON(std::string& out) const {
  // The text holds only digits, signs, '.' and suffix letters: nothing to escape.
  out += '"';
  out += String();
  out += '"';
}

Status Quantity::ReadJSON(std::string_view v) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::string_view(" \t\r\n\v\f").find(s.front()) != std::string_view::npos)
      s.remove_prefix(1);
    while (!s.empty() && std::string_view(" \t\r\n\v\f").find(s.back()) != std::string_view::npos)
      s.remove_suffix(1);
    return s;
  };
  v = trim(v);
  // Only the bare word means zero; the quoted "null" goes on to Parse and fails there.
  if (v == "null") {
    *this = Quantity();
    return {};
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  auto q = Parse(trim(v));
  if (!q) return std::unexpected(q.error());
  *this = std::move(*q);
  return {};
}

}  // namespace trelvix::kube
