#include "version/version.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace trelvix::version {
namespace {

TEST(Version, ValuesHaveTheirForms) {
  EXPECT_EQ(Version(), "0.1.1");
  // The compiler's release number alone, without its name in front.
  EXPECT_TRUE(std::regex_match(std::string(ToolchainVersion()), std::regex(R"(\d+(\.\d+)+)")))
      << ToolchainVersion();
  // RFC 1123 with a numeric zone, as the log fields and the verbose output show it.
  EXPECT_TRUE(std::regex_match(
      std::string(BuildDate()),
      std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4})")))
      << BuildDate();
  EXPECT_FALSE(Builder().empty());
}

TEST(Version, BuildInfoNamesTheToolchain) {
  std::string info = BuildInfo();
  EXPECT_NE(info.find("path\ttrelvix\n"), std::string::npos);
  EXPECT_NE(info.find(std::string(ToolchainVersion())), std::string::npos);
}

}  // namespace
}  // namespace trelvix::version
