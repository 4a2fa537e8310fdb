/*
 * Checks the reference's text forms and, by comparing addresses and writing a key through GetFlag,
 * that the flag accessors hand back the embedded record itself, so that a change shows in the flag
 * and through the forwarded GetKey.
 */
#include <gtest/gtest.h>

#include "apis/service/v1/common.pb.h"

namespace trelvix::apis::service::v1 {
namespace {

TEST(DefinitionReference, TextsAndSelf) {
  DefinitionReference r{.Vendor = "acme", .Name = "db", .Version = "1.2"};
  EXPECT_EQ(r.Pretty(), "acme/db@1.2");
  EXPECT_EQ(r.Self(), "acme/db");
  EXPECT_EQ(&r.GetDefinitionReference(), &r);
  const DefinitionReference empty;
  EXPECT_EQ(empty.Pretty(), "/@");  // the separators alone
  EXPECT_EQ(empty.Self(), "/");
}

TEST(Flag, GetFlagIsTheSameRecordAlsoThroughAnAssignedFlag) {
  AssignedFlag a{.Flag = {.Key = "k"}, .To = "n"};
  EXPECT_EQ(&a.GetFlag(), &a.Flag);
  a.GetFlag().Key = "changed";
  EXPECT_EQ(a.Flag.Key, "changed");
  EXPECT_EQ(a.GetKey(), "changed");
}

}  // namespace
}  // namespace trelvix::apis::service::v1
