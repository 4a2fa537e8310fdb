#include "platform/base/utf8.h"

#include <gtest/gtest.h>

#include <vector>

namespace trelvix {
namespace {

// "?" stands for U+FFFD in the expectations: one per byte that begins no well-formed
// sequence, as Go's decoder gives it, never one per ill-formed run.
TEST(Utf8, EachBadByteIsOneReplacement) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD stays
      {"\xFF", "?"},
      {"a\xC3", "a?"},     // cut at the end
      {"\xC3\x28", "?("},  // continuation missing
      {"\xE2\x82", "??"},  // a cut three-byte form: two bytes, two marks
      {"\xE2\x82x", "??x"},
      {"\xF0\x90\x80", "???"},
      {"\xE0\x80\xAF", "???"},  // overlong
      {"\xC0\xAF", "??"},
      {"\xED\xA0\x80", "???"},       // surrogate
      {"\xF4\x90\x80\x80", "????"},  // past U+10FFFF
      {"\xF5\x80", "??"},
      {"\x80\x80x", "??x"},
      {"\xE2\xE2\x82\xAC", "?\xE2\x82\xAC"},  // a bad byte does not swallow the next form
  };
  for (const auto& c : cases) {
    std::string want;
    for (char ch : c.want) {
      if (ch == '?') {
        want += utf8::kReplacement;
      } else {
        want += ch;
      }
    }
    EXPECT_EQ(utf8::Valid(c.in), want) << c.want;
  }
}

TEST(Utf8, DecodeAndAppendAgree) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82";
  std::vector<char32_t> got;
  std::string again;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = utf8::Decode(s, i);
    got.push_back(c);
    utf8::Append(again, c);
  }
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600, 0xFFFD, 0xFFFD}));
  EXPECT_EQ(again, utf8::Valid(s));
}

}  // namespace
}  // namespace trelvix
