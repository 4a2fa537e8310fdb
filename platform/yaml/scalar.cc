// Scalar analysis: which plain texts read back as non-strings, and which style a string
// needs so that a YAML reader gives back exactly that string.

#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/yaml/emitter.h"
#include "platform/yaml/utf8.h"

namespace trelvix::yaml {
namespace {

// Range tests on the char itself, so the result does not depend on the locale and bytes above 0x7F
// never count as digits.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes off one sign at most: "+-1" becomes "-1", which the digit checks that follow then refuse.
std::string_view StripSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// All characters satisfy pred and there is at least one.
template <typename Pred>
bool AllOf(std::string_view s, Pred pred) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// (:[0-5]?[0-9])+ : the sexagesimal tail.
bool IsBase60Tail(std::string_view s) {
  if (s.empty()) return false;
  // Each round takes one colon and one or two digits, so ":30:45" is used up in two rounds. A
  // third digit is left at the front, as in ":123", and fails the colon test of the next round.
  while (!s.empty()) {
    if (s[0] != ':') return false;
    s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && n < 2 && IsDigit(s[n])) ++n;
    if (n == 0) return false;
    // Only a two-digit group has an upper limit: ":59" and ":7" pass, ":60" does not.
    if (n == 2 && s[0] > '5') return false;
    s.remove_prefix(n);
  }
  return true;
}

// [0-9][0-9_]* prefix length (0 when it doesn't start with a digit).
size_t DigitRun(std::string_view s, bool allow_underscore) {
  size_t n = 0;
  // An underscore may follow a digit but cannot open the run, so "1_000" gives 5 and "_1" gives 0.
  if (s.empty() || !IsDigit(s[0])) return 0;
  while (n < s.size() && (IsDigit(s[n]) || (allow_underscore && s[n] == '_'))) ++n;
  return n;
}

// Integers as YAML 1.1 reads them, and the base-prefixed forms of YAML 1.2.
bool IsInt(std::string_view s) {
  s = StripSign(s);
  if (s.empty()) return false;
  auto tail = [&](size_t k) { return s.substr(k); };
  // The length test asks for something after the prefix. A bare "0x" falls through to the
  // leading-zero branch, which refuses the 'x', so it stays a string.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    return AllOf(tail(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    return AllOf(tail(2), [](char c) { return IsHex(c) || c == '_'; });
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    return AllOf(tail(2), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  // With a leading zero only digits and underscores may follow. "089" counts although it is no
  // octal number, because a reader may take it as decimal, while "0:30" does not.
  if (s[0] == '0') {
    return s.size() == 1 ||
           AllOf(tail(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; }) ||
           AllOf(tail(1), [](char c) { return IsDigit(c) || c == '_'; });
  }
  // Decimal form: either the run covers the whole text, as in "1_000", or the rest must be a
  // base-60 tail, as in "190:20:30".
  size_t n = DigitRun(s, true);
  if (n == 0) return false;
  if (n == s.size()) return true;
  return IsBase60Tail(s.substr(n));
}

// [eE][-+]?[0-9]+ ; sign_required for the YAML 1.1 form.
bool IsExponent(std::string_view s, bool sign_required) {
  if (s.size() < 2 || (s[0] != 'e' && s[0] != 'E')) return false;
  s.remove_prefix(1);
  if (s[0] == '+' || s[0] == '-') {
    s.remove_prefix(1);
  } else if (sign_required) {
    return false;
  }
  return AllOf(s, IsDigit);
}

// Accepts the union of the YAML 1.1 and 1.2 forms, since a text that either kind of reader takes
// for a number needs quotes. The not-a-number words are compared before the sign is stripped
// because they take none, whereas the infinities may carry one.
bool IsFloat(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::string_view u = StripSign(s);
  if (u == ".inf" || u == ".Inf" || u == ".INF") return true;
  if (u.empty()) return false;
  // [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*  (sexagesimal float)
  // [0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)? and \.[0-9_]+([eE][-+][0-9]+)?  (YAML 1.1)
  // (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?  (YAML 1.2)
  size_t n = DigitRun(u, true);
  std::string_view rest = u.substr(n);
  if (n > 0) {
    // Base-60 floats are tried first, as the general path below knows no colons. For "1:30.5" the
    // run is "1", the part before the dot is ":30" and the fraction is "5"; an empty fraction, as
    // in "1:30.", is accepted too.
    size_t colon_end = rest.find('.');
    if (colon_end != std::string_view::npos && colon_end > 0 &&
        IsBase60Tail(rest.substr(0, colon_end))) {
      return AllOf(rest.substr(colon_end + 1), [](char c) { return IsDigit(c) || c == '_'; }) ||
             rest.size() == colon_end + 1;
    }
  }
  if (rest.empty()) return n > 0;  // digits only: an integer form, counted as a number too
  if (rest[0] == '.') {
    std::string_view frac = rest.substr(1);
    size_t f = 0;
    while (f < frac.size() && (IsDigit(frac[f]) || frac[f] == '_')) ++f;
    std::string_view exp = frac.substr(f);
    // A dot needs a digit or underscore on at least one side, so "." and "+." stay strings while
    // "1." and ".5" are floats.
    if (n == 0 && f == 0) return false;
    return exp.empty() || IsExponent(exp, false);
  }
  return n > 0 && IsExponent(rest, false);
}

// A date, or a date with a time, as the time-stamp readers take them.
bool IsTimestamp(std::string_view s) {
  // A loose test: four digits, a dash, at least eight characters, and then only characters that
  // dates and times use. "5555-1234" passes without being a date, which costs no more than a pair
  // of quotes; missing a real date would change the type on reading.
  if (s.size() < 8 || !IsDigit(s[0]) || !IsDigit(s[1]) || !IsDigit(s[2]) || !IsDigit(s[3]) ||
      s[4] != '-') {
    return false;
  }
  for (char c : s) {
    if (!(IsDigit(c) || c == '-' || c == ':' || c == '.' || c == 'T' || c == 't' || c == 'Z' ||
          c == 'z' || c == '+' || c == ' ' || c == '\t')) {
      return false;
    }
  }
  return true;
}

// The match is exact and case-sensitive, so "nUll" is not in the list. The empty string is, and
// ResolvesToNonString relies on that. "<<" and "=" are the merge and default-value keys of YAML
// 1.1.
bool IsBoolOrNull(std::string_view s) {
  static constexpr std::string_view kWords[] = {
      "",      "~",   "null", "Null", "NULL", "y",    "Y",    "n",    "N",     "yes",
      "Yes",   "YES", "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False",
      "FALSE", "on",  "On",   "ON",   "off",  "Off",  "OFF",  "<<",   "="};
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  return false;
}

bool IsFlowIndicator(char32_t c) {
  return c == ',' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}';
}

// Starts with every style allowed; AnalyzeText only ever takes permissions away, so the order of
// its final checks does not matter.
struct Analysis {
  bool flow_plain = true;  // unused in block output, kept for clarity of the rules
  bool block_plain = true;
  bool single_quoted = true;
  bool block = true;
  bool multiline = false;
  bool other_breaks = false;
};

// The cast through unsigned char prevents sign extension where char is signed. The two overloads
// let the templates below run over bytes or decoded code points.
char32_t CodePoint(char c) { return static_cast<unsigned char>(c); }
char32_t CodePoint(char32_t c) { return c; }

template <typename Text>
bool IsBlankOrEnd(const Text& r, size_t i) {
  // The end counts as a blank because an indicator there acts as one: the colon of "a:" makes a
  // mapping key just as that of "a: b" does.
  if (i >= r.size()) return true;
  const char32_t c = CodePoint(r[i]);
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// `r` is the text as code points: its bytes when it is ASCII, else its decoded form.
template <typename Text>
Analysis AnalyzeText(std::string_view s, const Text& r) {
  Analysis a;
  bool flow_ind = false, block_ind = false;
  // Document markers are looked for in the bytes, which works for both forms of the text since the
  // markers are ASCII.
  if (s.starts_with("---") || s.starts_with("...")) flow_ind = block_ind = true;
  bool leading_space = false, leading_break = false, trailing_space = false, trailing_break = false;
  bool break_space = false, space_break = false, previous_space = false, previous_break = false;
  bool special = false, line_breaks = false;
  // True at the start, as the position before the text counts as blank; from then on it describes
  // the character before the current one.
  bool preceded_by_ws = true;
  for (size_t i = 0; i < r.size(); ++i) {
    const char32_t c = CodePoint(r[i]);
    const bool followed_by_ws = IsBlankOrEnd(r, i + 1);
    const bool first = i == 0, last = i + 1 == r.size();
    if (first) {
      if (c == '#' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}' || c == '&' ||
          c == '*' || c == '!' || c == '|' || c == '>' || c == '\'' || c == '"' || c == '%' ||
          c == '@' || c == '`') {
        flow_ind = block_ind = true;
      }
      if (c == '?' || c == ':') {
        flow_ind = true;
        if (followed_by_ws) block_ind = true;
      }
      if (c == '-' && followed_by_ws) flow_ind = block_ind = true;
    } else {
      if (IsFlowIndicator(c)) flow_ind = true;
      if (c == ':') {
        flow_ind = true;
        // A colon inside a word is harmless in block context: "a:b" can stay plain, "a: b" cannot.
        if (followed_by_ws) block_ind = true;
      }
      // '#' opens a comment only after a blank, so "a#b" stays plain and "a #b" does not.
      if (c == '#' && preceded_by_ws) flow_ind = block_ind = true;
    }
    // IsPrintable refuses the tab, so any text with a tab ends up double-quoted.
    if (!IsPrintable(c)) special = true;
    const bool is_break = c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029;
    if (is_break && c != '\n') a.other_breaks = true;
    if (is_break) line_breaks = true;
    if (c == ' ') {
      if (first) leading_space = true;
      if (last) trailing_space = true;
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (is_break) {
      if (first) leading_break = true;
      if (last) trailing_break = true;
      if (previous_space) space_break = true;
      previous_break = true;
      previous_space = false;
    } else {
      previous_space = previous_break = false;
    }
    // Must come after the tests above, which still need the value for the previous character.
    preceded_by_ws = IsBlankOrEnd(r, i);
  }
  a.multiline = line_breaks;
  if (leading_space || leading_break || trailing_space || trailing_break) {
    a.flow_plain = a.block_plain = false;
  }
  if (trailing_space) a.block = false;
  // A quoted scalar folds its lines and drops the blanks that open a continuation line. A literal
  // block keeps them, so "a\n  b" may still use one.
  if (break_space) a.flow_plain = a.block_plain = a.single_quoted = false;
  // Here only escapes keep the text intact: blanks before a break are lost in folding, and readers
  // may normalize breaks other than '\n'. Clearing all the flags leads ChooseStyle to double
  // quotes.
  if (space_break || special || a.other_breaks) {
    a.flow_plain = a.block_plain = a.single_quoted = a.block = false;
  }
  if (line_breaks) a.flow_plain = a.block_plain = false;
  if (flow_ind) a.flow_plain = false;
  if (block_ind) a.block_plain = false;
  return a;
}

Analysis Analyze(std::string_view s) {
  if (s.empty()) {
    Analysis a;
    a.block_plain = a.flow_plain = false;
    a.block = false;
    return a;
  }
  // ASCII text is scanned in place, which saves decoding it into a second buffer.
  if (IsAscii(s)) return AnalyzeText(s, s);
  return AnalyzeText(s, DecodeUtf8(s));
}

// Letters, digits and "_./-" only, starting with neither '-' nor '.', which can open an
// indicator ("- ", "---", "...").
bool IsSimpleText(std::string_view s) {
  // The table is built at compile time and indexed by unsigned byte, so each character costs one
  // lookup and non-ASCII bytes give false.
  static constexpr auto kSimple = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    t['_'] = t['.'] = t['/'] = t['-'] = true;
    return t;
  }();
  if (s.empty() || s[0] == '-' || s[0] == '.') return false;
  for (char c : s) {
    if (!kSimple[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace

bool ResolvesToNonString(std::string_view s) {
  if (IsBoolOrNull(s)) return true;
  // Reading s[0] is valid because the empty string has already returned above. The first character
  // then rules out most words before the costlier number and date checks.
  const char c = s[0];
  if (!(IsDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  return IsInt(s) || IsFloat(s) || IsTimestamp(s);
}

// Prefers the most readable style that is still exact: plain, then single quotes, then double
// quotes, with a literal block for text holding '\n'. Thus "a:b" is plain, "a: b" single-quoted,
// and "true", "1.5" and the empty string double-quoted.
ScalarStyle ChooseStyle(std::string_view s, bool as_key) {
  // Names, addresses and identifiers: no blank, indicator or break anywhere and no
  // indicator start, so plain unless the text reads as another type.
  if (IsSimpleText(s))
    return ResolvesToNonString(s) ? ScalarStyle::kDoubleQuoted : ScalarStyle::kPlain;
  ScalarStyle wanted;
  if (s.find('\n') != std::string_view::npos) {
    wanted = ScalarStyle::kLiteral;
  } else if (!ResolvesToNonString(s)) {
    wanted = ScalarStyle::kPlain;
  } else {
    return ScalarStyle::kDoubleQuoted;
  }
  const Analysis a = Analyze(s);
  if (wanted == ScalarStyle::kPlain) {
    if (a.block_plain && !s.empty()) return ScalarStyle::kPlain;
    wanted = ScalarStyle::kSingleQuoted;
  }
  if (wanted == ScalarStyle::kSingleQuoted) {
    return a.single_quoted ? ScalarStyle::kSingleQuoted : ScalarStyle::kDoubleQuoted;
  }
  // Literal blocks cannot be keys and cannot hold trailing blanks or control characters.
  if (as_key || !a.block) return ScalarStyle::kDoubleQuoted;
  return ScalarStyle::kLiteral;
}

// Writes the shortest digits that read back as the same double, choosing the notation by the
// decimal exponent. 100000 has exponent 5 and is written "100000"; 1000000 has exponent 6 and is
// written "1e+06".
void AppendFloat(std::string& out, double v) {
  char sci[64];
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, end - sci);
  const size_t e = text.find('e');
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a '+' after the 'e' is stepped over.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += text;
    return;
  }
  // Only exponents from -4 to 5 get here, so the fixed form is short and fits the buffer easily.
  char fixed[400];
  auto [fend, fec] = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  out.append(fixed, fend - fixed);
}

std::string FormatFloat(double v) {
  std::string out;
  AppendFloat(out, v);
  return out;
}

}  // namespace trelvix::yaml
