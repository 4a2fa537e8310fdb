/*
 * Checks how lists of DNS endpoints merge under the global options, from the list inside a spec
 * down to the fields of one matched endpoint. Endpoints pair up by DNSName, the fields of a pair
 * follow the general rules, and the rest of the source is appended. The last test makes sure that
 * the result shares no elements with the source.
 */
#include <gtest/gtest.h>

#include "apis/kubefed/v1alpha1/dns_endpoint.h"
#include "apis/kubefed/v1alpha1/endpoint.h"
#include "utils/merge/rules.h"

namespace trelvix::utils::merge {
namespace {

namespace dns = apis::kubefed::v1alpha1;
using proto::Box;
using proto::List;

// The defaults, an empty type and a TTL of 0, count as empty, so as a source they leave the
// target's values alone.
Box<dns::Endpoint> Ep(std::string name, dns::Targets targets, std::string type = "",
                      dns::TTL ttl = 0) {
  dns::Endpoint e;
  e.DNSName = std::move(name);
  e.Targets = std::move(targets);
  e.RecordType = std::move(type);
  e.RecordTTL = ttl;
  return Box<dns::Endpoint>(std::move(e));
}

TEST(DNSRules, EndpointsMatchByDNSName) {
  dns::DNSEndpointSpec dst, src;
  dst.Endpoints = {Ep("a.example.org", {"10.0.0.1"}, "A", 300), Ep("b.example.org", {"10.0.0.2"})};
  // The first endpoint pairs up, the second is new and the null one is skipped, so two targets and
  // three sources end as three endpoints.
  src.Endpoints = {Ep("a.example.org", {"10.0.0.9"}, "", 60), Ep("c.example.org", {"10.0.0.3"}),
                   nullptr};
  src.Endpoints[0]->Labels = {{"cluster", "c1"}};
  ASSERT_TRUE(Merge(&dst, src, &GlobalOptions()));

  ASSERT_EQ(dst.Endpoints.size(), 3u);
  const dns::Endpoint& a = *dst.Endpoints[0];
  EXPECT_EQ(a.DNSName, "a.example.org");
  // The matched element merges field by field: targets append uniquely, an empty source
  // text keeps the target's, a non-zero number replaces it.
  EXPECT_EQ(a.Targets, (dns::Targets{"10.0.0.1", "10.0.0.9"}));
  EXPECT_EQ(a.RecordType, "A");
  EXPECT_EQ(a.RecordTTL, 60);
  EXPECT_EQ(a.Labels.size(), 1u);
  EXPECT_EQ(dst.Endpoints[1]->DNSName, "b.example.org");
  EXPECT_EQ(dst.Endpoints[2]->DNSName, "c.example.org");  // unmatched: appended
}

TEST(DNSRules, SameTargetsUnderOtherNamesStaySeparate) {
  // Without the row, the unique-append rule would compare whole records.
  List<Box<dns::Endpoint>> dst{Ep("a", {"t"})};
  List<Box<dns::Endpoint>> src{Ep("a", {"t"}, "A"), Ep("b", {"t"})};
  ASSERT_TRUE(Merge(&dst, src, &GlobalOptions()));
  // Comparing whole records would give three, as the two "a" endpoints differ in RecordType.
  ASSERT_EQ(dst.size(), 2u);
  EXPECT_EQ(dst[0]->RecordType, "A");
  EXPECT_EQ(dst[0]->Targets.size(), 1u);
  EXPECT_EQ(dst[1]->DNSName, "b");
}

TEST(DNSRules, MergedResultOwnsItsElements) {
  List<Box<dns::Endpoint>> dst;
  // A present empty target sends the elements through the list rule instead of the whole-list copy
  // an absent target gets.
  dst.Ensure();
  List<Box<dns::Endpoint>> src{Ep("a", {"t"})};
  ASSERT_TRUE(Merge(&dst, src, &GlobalOptions()));
  ASSERT_EQ(dst.size(), 1u);
  dst[0]->Targets[0] = "changed";
  EXPECT_EQ(src[0]->Targets[0], "t");
}

}  // namespace
}  // namespace trelvix::utils::merge
