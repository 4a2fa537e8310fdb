/*
 * Pins the exact output of the text helpers with tables of cases, where each failure names its
 * case or value. The Printer test uses a stream buffer that rejects all output to reach the
 * fallback path, then repeats the calls on a working stream.
 */
#include "cli/generate_text.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/nlohmann_json.h"

namespace trelvix::cli {
namespace {

TEST(WrapAndPfx, Cases) {
  // Up to "debug," this is 76 characters, exactly what width 78 leaves after "# ", so only the
  // last word moves down.
  const std::string level_usage =
      "Define minimum log level, one of: panic, fatal, error, warning, info, debug, trace.";
  struct Case {
    std::string name, text;
    int width;
    std::string prefix, want;
  };
  // The limit is width minus prefix: 11 - 2 = 9 holds "aaaa bbbb", and 12 - 6 = 6 separates "one"
  // from "two". The umlaut case has 3 + 1 + 2 = 6 characters but 11 bytes, so counting bytes would
  // break it.
  const Case cases[] = {
      {"last word alone on the second line", level_usage, 78, "# ",
       "# Define minimum log level, one of: panic, fatal, error, warning, info, debug,\n# trace."},
      {"fits exactly", "aaaa bbbb", 11, "# ", "# aaaa bbbb"},
      {"one over breaks", "aaaa bbbbb", 11, "# ", "# aaaa\n# bbbbb"},
      {"empty text is the bare prefix", "", 78, "# ", "# "},
      {"existing breaks stay, empty lines bare", "a\n\nb", 78, "# ", "# a\n# \n# b"},
      {"long word stands alone", "x toolongword y", 8, "", "x\ntoolongword\ny"},
      {"blank at the break dropped", "ab cd ef", 5, "", "ab cd\nef"},
      {"inner runs of blanks kept", "a  b", 78, "# ", "# a  b"},
      {"characters, not bytes", "\xc3\xa4\xc3\xa4\xc3\xa4 \xc3\xb6\xc3\xb6", 6, "",
       "\xc3\xa4\xc3\xa4\xc3\xa4 \xc3\xb6\xc3\xb6"},
      {"indented prefix", "one two three", 12, "    # ", "    # one\n    # two\n    # three"},
      {"width below the prefix still terminates", "a b", 1, "# ", "# a\n# b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WrapAndPfx(c.text, c.width, c.prefix), c.want) << c.name;
  }
}

TEST(GoText, DefaultForms) {
  using nlohmann::json;
  struct Case {
    json v;
    std::string want;
  };
  // 1e21 is the first magnitude shown with an exponent. The map is given as b, a and comes out
  // sorted, as nlohmann::json orders its keys.
  const Case cases[] = {
      {"a \"b\"", "a \"b\""},
      {true, "true"},
      {int64_t{-42}, "-42"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {0.00001, "1e-05"},
      {json::array({"a", 1}), "[a 1]"},
      {json{{"b", 1}, {"a", json{{"c", false}}}}, "map[a:map[c:false] b:1]"},
      {nullptr, "<nil>"},
  };
  for (const Case& c : cases) EXPECT_EQ(GoText(c.v), c.want) << c.v.dump();
}

// A stream buffer that refuses every write.
class FailingBuf : public std::streambuf {
 protected:
  // Both entry points must refuse, since a stream may write through either single characters or
  // whole blocks.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(Printer, FailedWriteReportsAndGoesOn) {
  FailingBuf buf;
  std::ostream broken(&buf);
  std::ostringstream fallback;
  Printer p(broken, fallback);
  p.Print("one");
  p.Print("two");
  // One report per piece shows that the second call was still attempted and checked by itself.
  EXPECT_EQ(fallback.str(), "unable to output print\nunable to output print\n");

  std::ostringstream good, unused;
  Printer ok(good, unused);
  ok.Print("a");
  ok.Print("b");
  EXPECT_EQ(good.str(), "ab");
  EXPECT_EQ(unused.str(), "");
}

}  // namespace
}  // namespace trelvix::cli
