/*
 * Pins the numeric values, names and accepted spellings of the levels, including the text of the
 * parse error.
 */
#include "platform/log/level.h"

#include <gtest/gtest.h>

namespace trelvix::log {
namespace {

TEST(LevelTest, ValuesAndNamesInOrder) {
  const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // The loop index doubles as the expected numeric value, so reordering the array or the enum
  // fails here.
  for (uint32_t i = 0; i < kAllLevels.size(); ++i) {
    EXPECT_EQ(static_cast<uint32_t>(kAllLevels[i]), i);
    EXPECT_EQ(LevelName(kAllLevels[i]), names[i]);
  }
  EXPECT_EQ(LevelName(static_cast<Level>(7)), "unknown");
}

// Matching ignores case but needs the whole text: "warnings" and " info" are rejected because
// nothing is trimmed or matched by prefix.
TEST(LevelTest, Parse) {
  struct Case {
    std::string_view text;
    std::optional<Level> want;
  } cases[] = {
      {"warning", Level::kWarning}, {"WARN", Level::kWarning}, {"warn", Level::kWarning},
      {"Trace", Level::kTrace},     {"PANIC", Level::kPanic},  {"info", Level::kInfo},
      {"verbose", std::nullopt},    {"", std::nullopt},        {"warnings", std::nullopt},
      {" info", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().What(), fmt::format("not a valid log level: \"{}\"", c.text));
    }
  }
}

}  // namespace
}  // namespace trelvix::log
