/*
 * Checks that Is() and As() walk the whole cause chain, matching by identity and by type, never by
 * text.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace trelvix {
namespace {

// Needs ErrorDetail as its base, since As() finds it by dynamic_cast.
struct Code : ErrorDetail {
  explicit Code(int c) : code(c) {}
  int code;
};

TEST(Error, SentinelsAreDistinctAndSeenThroughWrapping) {
  const Error a = Error::Sentinel("same text");
  const Error b = Error::Sentinel("same text");
  const Error wrapped = Error::Context("reading", Error::Context("outer", a));
  EXPECT_EQ(wrapped.What(), "reading: outer: same text");
  EXPECT_TRUE(wrapped.Is(a));
  EXPECT_FALSE(wrapped.Is(b));
  EXPECT_FALSE(Error("same text").Is(a));
  // Without the early null test in Is(), the null identity of a plain error would match other
  // plain errors.
  EXPECT_FALSE(wrapped.Is(Error("plain")));  // a plain error is no sentinel
}

TEST(Error, DetailsFoundAlongTheChain) {
  const Error inner = Error::WithDetail("boom", std::make_shared<Code>(409));
  const Error outer = Error::Context("update", inner);
  ASSERT_NE(outer.As<Code>(), nullptr);
  EXPECT_EQ(outer.As<Code>()->code, 409);
  EXPECT_EQ(Error("x").As<Code>(), nullptr);
}

}  // namespace
}  // namespace trelvix
