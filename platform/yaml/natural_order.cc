// Natural order of mapping keys. Keys are compared code point by code point, decoded only
// where they differ from ASCII, so sorting a mapping allocates nothing.

#include <cstddef>
#include <locale>

#include "platform/yaml/emitter.h"
#include "platform/yaml/utf8.h"

namespace trelvix::yaml {
namespace {

bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }

// The letter class of non-ASCII code points; looked up once, the facet is immutable.
const std::ctype<wchar_t>* WideCtype() {
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale utf8("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(utf8);
    } catch (...) {
      return nullptr;
    }
  }();
  return facet;
}

bool IsLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const std::ctype<wchar_t>* ctype = WideCtype();
  if (ctype != nullptr) return ctype->is(std::ctype_base::alpha, static_cast<wchar_t>(c));
  return c >= 0xC0;
}

// Value of the decimal digit run at byte `i` (digits are ASCII, so bytes are code points);
// `end` receives the byte after the run, `over` whether the value got too large to compare.
unsigned __int128 DigitRun(std::string_view s, std::size_t i, std::size_t& end, bool& over) {
  unsigned __int128 n = 0;
  over = false;
  for (; i < s.size() && IsAsciiDigit(static_cast<unsigned char>(s[i])); ++i) {
    n = n * 10 + static_cast<unsigned>(s[i] - '0');
    if (n > (static_cast<unsigned __int128>(1) << 100)) over = true;
  }
  end = i;
  return n;
}

}  // namespace

int NaturalCompare(std::string_view a, std::string_view b) {
  // Skip the common ASCII prefix in one tight loop; it decides nothing but whether the
  // first difference comes right after a digit.
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t p = 0;
  while (p < n && a[p] == b[p] && static_cast<unsigned char>(a[p]) < 0x80) ++p;
  bool after_digit = p > 0 && IsAsciiDigit(static_cast<unsigned char>(a[p - 1]));
  std::size_t ia = p, ib = p;
  while (ia < a.size() && ib < b.size()) {
    const std::size_t sa = ia, sb = ib;
    const char32_t ca = NextCodePoint(a, ia);
    const char32_t cb = NextCodePoint(b, ib);
    if (ca == cb) {
      after_digit = IsAsciiDigit(ca);
      continue;
    }
    const bool al = IsLetter(ca), bl = IsLetter(cb);
    // At the first difference the order is always strict, so -1 and 1 are the only answers
    // here; 0 is left for texts of the same code points.
    if (al && bl) return ca < cb ? -1 : 1;
    if (al || bl) return (after_digit ? al : bl) ? -1 : 1;
    // Two non-letters: digit runs that start here compare by value, shorter first on a tie.
    std::size_t ea = 0, eb = 0;
    bool a_over = false, b_over = false;
    const unsigned __int128 an = DigitRun(a, sa, ea, a_over);
    const unsigned __int128 bn = DigitRun(b, sb, eb, b_over);
    if (!a_over && !b_over && an != bn) return an < bn ? -1 : 1;
    if (ea - sa != eb - sb) return ea - sa < eb - sb ? -1 : 1;
    return ca < cb ? -1 : 1;
  }
  const bool a_done = ia >= a.size(), b_done = ib >= b.size();
  return a_done == b_done ? 0 : a_done ? -1 : 1;
}

bool NaturalLess(std::string_view a, std::string_view b) { return NaturalCompare(a, b) < 0; }

}  // namespace trelvix::yaml
