/*
 * Checks the comparison by filling two sample messages and matching the exact texts it reports, in
 * walk order. A table of cases runs through one parameterized test, each case with its own options
 * and its full expected list, so a missing, extra or reordered line fails. Separate tests cover
 * the difference limit, the form used against no value, and the process-wide switches. Those
 * switches outlive a test, so the one that sets them puts them back.
 */
#include "platform/diff/compare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/diff/testdata/sample.pb.def.h"
#include "platform/kube/quantity.h"

namespace trelvix::diff {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::Port;
using testing::Sample;

Options Strict() { return Options{}; }
Options Lenient() { return Options{.nil_slices_are_empty = true, .nil_maps_are_empty = true}; }

kube::Quantity Q(std::string_view text) { return *kube::Quantity::Parse(text); }

// Both samples reach setup default-built, so fields it leaves alone are equal on both sides and
// add nothing to want.
struct Case {
  std::string name;
  std::function<void(Sample& a, Sample& b)> setup;
  Options options;
  std::vector<std::string> want;
};

class CompareTest : public ::testing::TestWithParam<Case> {};

TEST_P(CompareTest, ListsTheDifferences) {
  const Case& c = GetParam();
  Sample a, b;
  c.setup(a, b);
  EXPECT_THAT(Equal(a, b, c.options), ElementsAreArray(c.want));
}

std::vector<Case> Cases() {
  return {
      {"Identical",
       [](Sample& a, Sample& b) {
         a.Text = b.Text = "x";
         a.Meta.Labels = b.Meta.Labels = {{"app", "web"}};
         a.Port = b.Port = proto::Box<Port>(Port{.Name = "http", .Number = 80});
       },
       Strict(),
       {}},
      {"Scalars",
       [](Sample& a, Sample& b) {
         a.Text = "a";
         b.Text = "b";
         a.Flag = true;
         a.Count = -3;
         b.Small = 7;
       },
       Strict(),
       {"Text: a != b", "Flag: true != false", "Count: -3 != 0", "Small: 0 != 7"}},
      {"EmbeddedRecordNamesItsType",
       [](Sample& a, Sample& b) { a.Meta.Name = "web"; },
       Strict(),
       {"Meta.Name: web != "}},
      {"MapEntries",
       [](Sample& a, Sample& b) {
         // The walk first goes through a's keys, reporting app as changed and tier as missing from
         // b, then through b's, where app is skipped as already compared and zone is reported.
         a.Meta.Labels = {{"app", "web"}, {"tier", "front"}};
         b.Meta.Labels = {{"app", "db"}, {"zone", "z1"}};
       },
       Strict(),
       {"Meta.Labels.map[app]: web != db", "Meta.Labels.map[tier]: front != <does not have key>",
        "Meta.Labels.map[zone]: <does not have key> != z1"}},
      {"AbsentMapAgainstEntries",
       [](Sample& a, Sample& b) {
         // Lenient treats nil as equal to an empty map only; b has entries, so the maps are
         // reported whole on one line rather than key by key.
         b.Meta.Labels = {{"app", "web"}, {"tier", "front"}};
       },
       Lenient(),
       {"Meta.Labels: <nil map> != map[app:web tier:front]"}},
      {"AbsentMapAgainstEmptyWhenStrict",
       [](Sample& a, Sample& b) { a.Meta.Labels.Ensure(); },
       Strict(),
       {"Meta.Labels: map[] != <nil map>"}},
      {"AbsentMapAgainstEmptyWhenLenient",
       [](Sample& a, Sample& b) { a.Meta.Labels.Ensure(); },
       Lenient(),
       {}},
      {"ListAddedToAbsent",
       [](Sample& a, Sample& b) { a.Meta.Finalizers = {"orvel/files"}; },
       Lenient(),
       {"Meta.Finalizers: [orvel/files] != <nil slice>"}},
      {"ListElementAddedToEmpty",
       [](Sample& a, Sample& b) {
         // b's list is present though empty, so the walk goes into the elements and reports index
         // 0 instead of the whole list.
         a.Meta.Finalizers = {"orvel/files"};
         b.Meta.Finalizers.Ensure();
       },
       Lenient(),
       {"Meta.Finalizers.slice[0]: orvel/files != <no value>"}},
      {"ListElementRemoved",
       [](Sample& a, Sample& b) {
         a.Meta.Finalizers = {"x"};
         b.Meta.Finalizers = {"x", "y"};
       },
       Strict(),
       {"Meta.Finalizers.slice[1]: <no value> != y"}},
      {"AbsentListAgainstEmptyWhenStrict",
       [](Sample& a, Sample& b) { b.Meta.Finalizers.Ensure(); },
       Strict(),
       {"Meta.Finalizers: <nil slice> != []"}},
      {"AbsentListAgainstEmptyWhenLenient",
       [](Sample& a, Sample& b) {
         b.Meta.Finalizers.Ensure();
         a.Numbers.Ensure();
       },
       Lenient(),
       {}},
      {"NumberList",
       [](Sample& a, Sample& b) {
         a.Numbers = {1, 2};
         b.Numbers = {1, 3};
       },
       Strict(),
       {"Numbers.slice[1]: 2 != 3"}},
      {"BoxPresentOnOneSide",
       [](Sample& a, Sample& b) { a.Port = proto::Box<Port>(Port{.Name = "http", .Number = 80}); },
       Strict(),
       {"Port: &Port{Name:http,Number:80,} != <nil pointer>"}},
      {"BoxesDescended",
       [](Sample& a, Sample& b) {
         // With both boxes present the pointer adds no step of its own to the path: the result is
         // Port.Number.
         a.Port = proto::Box<Port>(Port{.Name = "http", .Number = 80});
         b.Port = proto::Box<Port>(Port{.Name = "http", .Number = 81});
       },
       Strict(),
       {"Port.Number: 80 != 81"}},
      {"ListOfBoxes",
       [](Sample& a, Sample& b) {
         // Slot 0 holds a box on both sides and is descended into; slot 1 is a nil box against a
         // present one, so it is reported whole.
         a.Ports = {proto::Box<Port>(Port{.Name = "a"}), proto::Box<Port>()};
         b.Ports = {proto::Box<Port>(Port{.Name = "b"}), proto::Box<Port>(Port{.Number = 1})};
       },
       Strict(),
       {"Ports.slice[0].Name: a != b", "Ports.slice[1]: <nil pointer> != &Port{Name:,Number:1,}"}},
      {"ListOfRecordsByValue",
       [](Sample& a, Sample& b) {
         a.PlainPorts = {Port{.Name = "http", .Number = 80}};
         b.PlainPorts.Ensure();
       },
       Strict(),
       {"PlainPorts.slice[0]: {http 80} != <no value>"}},
      {"MapOfBoxes",
       [](Sample& a, Sample& b) {
         a.ByName = {{"web", proto::Box<Port>(Port{.Number = 1})}};
         b.ByName = {{"web", proto::Box<Port>(Port{.Number = 2})}};
       },
       Strict(),
       {"ByName.map[web].Number: 1 != 2"}},
      {"ByteStrings",
       [](Sample& a, Sample& b) {
         // Bytes are compared one by one and print as numbers: b is 98 and c is 99. Raw is nil in
         // b, so its two bytes, 123 and 125, appear as one list.
         a.Data = proto::Bytes("abc");
         b.Data = proto::Bytes("acc");
         a.Raw = proto::RawJSON("{}");
       },
       Strict(),
       {"Data.slice[1]: 98 != 99", "Raw: [123 125] != <nil slice>"}},
      {"EmptyRawAgainstAbsentWhenLenient",
       [](Sample& a, Sample& b) { a.Raw = proto::RawJSON::Empty(); },
       Lenient(),
       {}},
      {"PlatformRecords",
       [](Sample& a, Sample& b) {
         a.Size = proto::Box<kube::Quantity>(Q("2"));
         b.Size = proto::Box<kube::Quantity>(Q("3"));
         a.When = kube::Time::Unix(1614834367);
       },
       Strict(),
       {"Size: 2 != 3", "When: 2021-03-04 05:06:07 +0000 UTC != 0001-01-01 00:00:00 +0000 UTC"}},
      {"EqualPlatformRecordsInOtherSpelling",
       [](Sample& a, Sample& b) {
         // 1Gi and 1024Mi are the same amount, 1073741824, and equality goes by amount, not
         // spelling.
         a.Size = proto::Box<kube::Quantity>(Q("1Gi"));
         b.Size = proto::Box<kube::Quantity>(Q("1024Mi"));
       },
       Strict(),
       {}},
      {"AbsentPlatformRecord",
       [](Sample& a, Sample& b) { b.Size = proto::Box<kube::Quantity>(Q("500m")); },
       Strict(),
       {"Size: <nil pointer> != 500m"}},
      {"OptionalNumbers",
       [](Sample& a, Sample& b) { a.Limit = 5; },
       Strict(),
       {"Limit: 5 != <nil pointer>"}},
      {"OptionalNumbersBothSet",
       [](Sample& a, Sample& b) {
         a.Limit = 5;
         b.Limit = 6;
       },
       Strict(),
       {"Limit: 5 != 6"}},
      {"SecretValuesHidden",
       [](Sample& a, Sample& b) {
         // The keys still show in the path; only the values are hidden. Two differing secrets read
         // *** != ***, while the marker for the missing key stays readable.
         a.Secrets = {{"token", "s3cr3t"}, {"key", "k1"}};
         b.Secrets = {{"token", "other"}};
       },
       Strict(),
       {"Secrets.map[key]: *** != <does not have key>", "Secrets.map[token]: *** != ***"}},
      {"AbsentSecretMapHidden",
       [](Sample& a, Sample& b) {
         a.Secrets = {{"token", "s3cr3t"}};
       },
       Strict(),
       {"Secrets: *** != <nil map>"}},
  };
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(All, CompareTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(CompareLimit, StopsAfterTenDifferencesAcrossTheWalk) {
  Sample a, b;
  // Twelve labels, a to l, exceed the default limit of ten, so the list ends at j and Text, walked
  // after Meta, is not reported.
  for (char c = 'a'; c <= 'l'; ++c) a.Meta.Labels[std::string(1, c)] = "v";
  b.Meta.Labels.Ensure();
  a.Text = "later";
  auto d = Equal(a, b, Options{});
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(d.front(), "Meta.Labels.map[a]: v != <does not have key>");
  EXPECT_EQ(d.back(), "Meta.Labels.map[j]: v != <does not have key>");

  // Differences spread over fields stop at ten as well.
  Sample c, e;
  // Six finalizers and the first four numbers make ten, so the last entry is index 3 of Numbers.
  c.Meta.Finalizers = {"1", "2", "3", "4", "5", "6"};
  e.Meta.Finalizers = {"0", "0", "0", "0", "0", "0"};
  c.Numbers = {1, 2, 3, 4, 5, 6};
  e.Numbers = {0, 0, 0, 0, 0, 0};
  d = Equal(c, e, Options{});
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(d.back(), "Numbers.slice[3]: 4 != 0");
}

TEST(CompareLimit, ZeroListsEverything) {
  Sample a, b;
  for (int i = 0; i < 25; ++i) a.Numbers.push_back(i);
  EXPECT_EQ(Equal(a, b, Options{.max_diff = 0}).size(), 1u);  // absent against present
  // Once b's list is present the elements are listed singly, all 25 from index 0 to 24.
  b.Numbers.Ensure();
  EXPECT_EQ(Equal(a, b, Options{.max_diff = 0}).size(), 25u);
}

TEST(CompareNothing, ShowsTheTextForm) {
  Sample a;
  a.Text = "x";
  auto d = EqualToNothing(a);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0], a.String() + " != <nil pointer>");
  EXPECT_THAT(d[0], ::testing::StartsWith("&Sample{"));
}

TEST(ProcessSwitches, ApplyToComparisonsWithoutOptions) {
  Sample a, b;
  // Each switch gets one field that is nil on one side and empty on the other, so turning it on
  // removes exactly one line.
  a.Meta.Labels.Ensure();
  b.Meta.Finalizers.Ensure();
  EXPECT_THAT(Equal(a, b),
              ElementsAre("Meta.Labels: map[] != <nil map>", "Meta.Finalizers: <nil slice> != []"));
  SetNilMapsAreEmpty(true);
  EXPECT_THAT(Equal(a, b), ElementsAre("Meta.Finalizers: <nil slice> != []"));
  SetNilSlicesAreEmpty(true);
  EXPECT_THAT(Equal(a, b), IsEmpty());
  // The switches belong to the whole process; left on, they would change later comparisons made
  // without options.
  SetNilMapsAreEmpty(false);
  SetNilSlicesAreEmpty(false);
}

}  // namespace
}  // namespace trelvix::diff
