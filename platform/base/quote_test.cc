#include "platform/base/quote.h"

#include <gtest/gtest.h>

namespace trelvix {
namespace {

// The form the command line, the API errors and the log all print.
TEST(Quote, EscapesQuotesBackslashesAndControlBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},  // bytes from 0x80 on as they are
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace trelvix
