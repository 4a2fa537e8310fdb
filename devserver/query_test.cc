/*
 * Checks ParseQuery against a table of queries and the pairs expected from each, and QueryOf on
 * targets with and without a query. The whole result is compared, so a pair that should be dropped
 * fails the test if it appears.
 */
#include "devserver/query.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace trelvix::devserver {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseQueryTest, SplitsAsTheRealServer) {
  struct Case {
    const char* query;
    Pairs want;
  } cases[] = {
      {"labelSelector=sel=y", {{"labelSelector", "sel=y"}}},
      {"labelSelector=app!=a&limit=2", {{"labelSelector", "app!=a"}, {"limit", "2"}}},
      {"labelSelector=app%3Dweb", {{"labelSelector", "app=web"}}},
      {"fieldSelector=metadata.name==x", {{"fieldSelector", "metadata.name==x"}}},
      {"labelSelector=a+in+(b)", {{"labelSelector", "a in (b)"}}},
      {"watch", {{"watch", ""}}},
      {"=v&&k=", {{"", "v"}, {"k", ""}}},
      {"dryRun=All&dryRun=All", {{"dryRun", "All"}, {"dryRun", "All"}}},
      // Dropped: a bad escape in the name or the value, and a semicolon anywhere.
      {"a=%zz&b=1&c%=2&d=%4", {{"b", "1"}}},
      {"a=1;b=2&c=3", {{"c", "3"}}},
      {"k=%E2%9C%93%00", {{"k", "\xe2\x9c\x93" + std::string(1, '\0')}}},
  };
  for (const auto& c : cases) {
    auto got = ParseQuery(c.query);
    // A multimap iterates by key, so the pairs in `want` must be sorted by name; only equal names
    // follow the order of the query.
    EXPECT_EQ(Pairs(got.begin(), got.end()), c.want) << c.query;
  }
}

TEST(ParseQueryTest, QueryOfTarget) {
  // Only the first `?` splits; the later one stays in the value.
  EXPECT_EQ(QueryOf("/api/v1/namespaces?limit=1&x=a?b"), "limit=1&x=a?b");
  EXPECT_EQ(QueryOf("/api/v1/namespaces"), "");
}

}  // namespace
}  // namespace trelvix::devserver
