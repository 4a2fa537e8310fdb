/*
 * Checks timestamps and the three entry layouts against expected strings, all built from one fixed
 * instant. Each formatter test takes a fresh sample record, alters what its case needs and formats
 * it, mostly with a zero UTC offset so the machine's zone cannot change the result. JSON output is
 * parsed back to check values and types, while text and pretty output is compared as raw strings.
 */
#include "platform/log/formatter.h"

#include <gtest/gtest.h>

#include "platform/base/nlohmann_json.h"

namespace trelvix::log {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 2024-03-20T11:52:25.000Z
const std::chrono::system_clock::time_point kT{seconds(1710935545)};

// The offset moves the clock fields and also sets the suffix: minus 5 h 30 min turns 11:52:25 into
// 06:22:25 and prints "-05:30". Adding 13 hours crosses midnight, so the short form must roll the
// day from 20 to 21.
TEST(TimestampTest, Layouts) {
  struct Case {
    std::chrono::system_clock::time_point t;
    TimestampLayout layout;
    seconds offset;
    std::string want;
  } cases[] = {
      {kT, TimestampLayout::kIso, seconds(0), "2024-03-20T11:52:25.000Z"},
      {kT, TimestampLayout::kIso, hours(1), "2024-03-20T12:52:25.000+01:00"},
      {kT, TimestampLayout::kIso, -(hours(5) + minutes(30)), "2024-03-20T06:22:25.000-05:30"},
      {kT + milliseconds(7), TimestampLayout::kIso, seconds(0), "2024-03-20T11:52:25.007Z"},
      // Milliseconds are cut, not rounded.
      {kT + std::chrono::microseconds(999999), TimestampLayout::kIso, seconds(0),
       "2024-03-20T11:52:25.999Z"},
      {kT, TimestampLayout::kShort, seconds(0), "03-20|11:52:25.000"},
      {kT + hours(13), TimestampLayout::kShort, seconds(0), "03-21|00:52:25.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTimestamp(c.t, c.layout, c.offset), c.want);
  }
}

Record Sample() {
  return Record{.level = Level::kWarning,
                .message = "starting trelvix...",
                .time = kT,
                .fields = {{"version", "0.1.1"}, {"count", 3}},
                .caller = std::nullopt};
}

const FormatOptions kUtc{.layout = TimestampLayout::kIso, .utc_offset = seconds(0)};

TEST(JsonFormatterTest, OneObjectPerLineWithTypedFields) {
  Record r = Sample();
  r.fields["html"] = "<a>&</a>";
  auto out = JsonFormatter(kUtc).Format(r);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->back(), '\n');
  // The first newline must also be the last byte, which proves the object is not spread over
  // several lines.
  EXPECT_EQ(out->find('\n'), out->size() - 1);
  EXPECT_NE(out->find("\"<a>&</a>\""), std::string::npos) << *out;
  auto j = nlohmann::json::parse(*out);
  EXPECT_EQ(j["time"], "2024-03-20T11:52:25.000Z");
  EXPECT_EQ(j["level"], "warning");
  EXPECT_EQ(j["msg"], "starting trelvix...");
  EXPECT_EQ(j["version"], "0.1.1");
  EXPECT_EQ(j["count"], 3);
  EXPECT_FALSE(j.contains("func"));
}

TEST(JsonFormatterTest, ClashingFieldsAndCallerAndBadUtf8) {
  Record r = Sample();
  r.fields["msg"] = "shadow";
  // Neither 0xff nor 0xfe can occur in valid UTF-8, and the JSON library's default dump throws on
  // them. The entry must still come out parseable; only the key is checked, so the replacement
  // text is left open.
  r.fields["bytes"] = std::string("\xff\xfe");
  r.caller = Caller{"void f()", "cli/log.cc", 42};
  auto out = JsonFormatter(kUtc).Format(r);
  ASSERT_TRUE(out);
  auto j = nlohmann::json::parse(*out);
  EXPECT_EQ(j["msg"], "starting trelvix...");
  EXPECT_EQ(j["fields.msg"], "shadow");
  EXPECT_EQ(j["func"], "void f()");
  EXPECT_EQ(j["file"], "cli/log.cc:42");
  EXPECT_TRUE(j.contains("bytes"));
}

TEST(TextFormatterTest, KeyValueLine) {
  Record r = Sample();
  r.fields["error"] = "log file path required, but was: ";
  r.fields["path"] = "";
  r.fields["nested"] = nlohmann::json{{"a", 1}};
  auto out = TextFormatter(kUtc).Format(r);
  ASSERT_TRUE(out);
  // Fields come out in key order, whatever order they were added in. The nested object is printed
  // as compact JSON and then quoted, so its inner quotes are escaped, and an empty string shows as
  // a pair of quotes.
  EXPECT_EQ(*out,
            "time=\"2024-03-20T11:52:25.000Z\" level=warning msg=\"starting trelvix...\" count=3 "
            "error=\"log file path required, but was: \" nested=\"{\\\"a\\\":1}\" path=\"\" "
            "version=0.1.1\n");
}

TEST(TextFormatterTest, CallerAndEscapes) {
  Record r = Sample();
  r.message = "two\nlines";
  r.fields.clear();
  r.caller = Caller{"int main()", "cmd/trelvix/main.cc", 7};
  auto out = TextFormatter(kUtc).Format(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out,
            "time=\"2024-03-20T11:52:25.000Z\" level=warning msg=\"two\\nlines\" "
            "func=\"int main()\" file=\"cmd/trelvix/main.cc:7\"\n");
}

TEST(PrettyFormatterTest, ColouredPaddedShortTimestamp) {
  Record r = Sample();
  r.level = Level::kInfo;
  auto out = PrettyFormatter({.layout = TimestampLayout::kShort, .utc_offset = seconds(0)}).Format(r);
  ASSERT_TRUE(out);
  // rfind with position 0 can match only at the start, so this is a prefix test. INFO is padded
  // with three spaces to the seven characters of WARNING.
  EXPECT_EQ(out->rfind("\x1b[36mINFO   \x1b[0m[03-20|11:52:25.000] starting trelvix...", 0), 0u)
      << *out;
  EXPECT_NE(out->find("\x1b[36mversion\x1b[0m=0.1.1"), std::string::npos) << *out;
  EXPECT_EQ(out->back(), '\n');

  r.level = Level::kWarning;
  // Default options use the local zone, so the comparison stops at the opening bracket.
  out = PrettyFormatter().Format(r);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rfind("\x1b[33mWARNING\x1b[0m[", 0), 0u) << *out;
}

}  // namespace
}  // namespace trelvix::log
