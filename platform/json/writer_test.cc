#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/nlohmann_json.h"

namespace trelvix::json {
namespace {

// Texts a Kubernetes API server accepts inside a raw JSON value. nlohmann, a strict parser
// of its own, must read our output as the same value it reads from the input.
const char* const kRawTexts[] = {
    R"("é")",
    R"("日本")",
    R"("\ud83d\ude00")",
    "\"\xF0\x9F\x98\x80\"",  // the same character unescaped
    R"("\ufffd")",
    "\"\xEF\xBF\xBD\"",
    "\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\"",  // U+2028, U+2029 as they are
    R"("\u2028\u2029")",
    R"("\u0000\u001f\b\f\n\r\t\"\\\/")",
    R"({"k é":["日本",{"ö":"\u00e9"}],"html":"<a>&amp;"})",
    R"([ "x" , 1.5e3 , true , null ])",
    "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\xC3\xA9\"",  // mixed lengths back to back
};

TEST(AppendCompact, OutputIsTheSameValueForAStrictParser) {
  for (const char* text : kRawTexts) {
    SCOPED_TRACE(text);
    std::string out;
    ASSERT_TRUE(AppendCompact(out, text));
    nlohmann::json got = nlohmann::json::parse(out, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << out;
    EXPECT_EQ(got, nlohmann::json::parse(text));
  }
}

TEST(AppendCompact, LongNonAsciiText) {
  std::string body;
  for (int i = 0; i < 100000; ++i) body += "é日\xF0\x9F\x98\x80";
  std::string text = "\"" + body + "\"";
  std::string out;
  ASSERT_TRUE(AppendCompact(out, text));
  EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), body);
}

TEST(AppendCompact, EscapesLikeTheStringWriter) {
  std::string out;
  ASSERT_TRUE(AppendCompact(out, "\"<&>\xE2\x80\xA8\""));
  EXPECT_EQ(out, R"("\u003c\u0026\u003e\u2028")");
}

TEST(AppendCompact, InvalidUtf8BecomesReplacementCharacter) {
  std::string out;
  ASSERT_TRUE(AppendCompact(out, "\"a\xC3" "b\xFF\""));
  EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(AppendString, StrictParserReadsTheSameText) {
  const std::string texts[] = {"é", "日本", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD",
                               "\xE2\x80\xA8\xE2\x80\xA9", std::string("\0\x01\x1f\x7f", 4),
                               "quote\" back\\ <html>&"};
  for (const auto& s : texts) {
    std::string out;
    AppendString(out, s);
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), s) << out;
  }
}

}  // namespace
}  // namespace trelvix::json
