/*
 * Does digit-by-digit arithmetic on ASCII strings, so magnitudes are not bounded by a machine
 * word. Some helpers scale, divide or normalise one string in place, while the others compare or
 * combine two. Zero may be an empty string, as DivSmall and SubMag produce it. AddMag and SubMag
 * see no exponents, so callers must first bring both operands to the same one.
 */
#include "platform/kube/decimal.h"

#include <algorithm>

namespace trelvix::kube::decimal {

// Works from the last digit with a 64-bit carry: "25" times 4 leaves "00" with carry 1, giving
// "100".
void MulSmall(std::string& digits, std::uint32_t m) {
  std::uint64_t carry = 0;
  for (size_t i = digits.size(); i-- > 0;) {
    std::uint64_t v = static_cast<std::uint64_t>(digits[i] - '0') * m + carry;
    digits[i] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}

// Long division from the leading digit; d must be nonzero. "100" by 8 yields "012", trimmed to
// "12", with remainder 4.
std::uint32_t DivSmall(std::string& digits, std::uint32_t d) {
  std::uint64_t rem = 0;
  for (char& c : digits) {
    std::uint64_t v = rem * 10 + static_cast<std::uint64_t>(c - '0');
    c = static_cast<char>('0' + v / d);
    rem = v % d;
  }
  size_t nz = digits.find_first_not_of('0');
  digits.erase(0, nz == std::string::npos ? digits.size() : nz);
  return static_cast<std::uint32_t>(rem);
}

void AddOne(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

// "1500" with exp -3 becomes "15" with exp -1; an empty or all-zero string is left alone.
void StripTrailingZeros(std::string& digits, std::int64_t& exp) {
  size_t last = digits.find_last_not_of('0');
  if (last == std::string::npos) return;
  exp += static_cast<std::int64_t>(digits.size() - 1 - last);
  digits.resize(last + 1);
}

int CmpMag(std::string_view a, std::int64_t exp_a, std::string_view b, std::int64_t exp_b) {
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
  // Position of the leading digit decides first.
  std::int64_t top_a = static_cast<std::int64_t>(a.size()) + exp_a;
  std::int64_t top_b = static_cast<std::int64_t>(b.size()) + exp_b;
  if (top_a != top_b) return top_a < top_b ? -1 : 1;
  // With leading digits aligned, missing low digits count as zeros, so "15" at exp -1 equals "150"
  // at exp -2.
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char ca = i < a.size() ? a[i] : '0';
    char cb = i < b.size() ? b[i] : '0';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

std::string AddMag(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(std::max(a.size(), b.size()) + 1);
  int carry = 0;
  for (size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
    int v = carry;
    if (i < a.size()) v += a[a.size() - 1 - i] - '0';
    if (i < b.size()) v += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + v % 10));
    carry = v / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string SubMag(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size());
  int borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    int v = (a[a.size() - 1 - i] - '0') - borrow;
    if (i < b.size()) v -= b[b.size() - 1 - i] - '0';
    borrow = v < 0;
    if (v < 0) v += 10;
    out.push_back(static_cast<char>('0' + v));
  }
  std::reverse(out.begin(), out.end());
  // Borrowing can leave leading zeros: "100" minus "99" gives "001", cut to "1"; equal inputs give
  // an empty string.
  size_t nz = out.find_first_not_of('0');
  out.erase(0, nz == std::string::npos ? out.size() : nz);
  return out;
}

}  // namespace trelvix::kube::decimal
