/*
 * Checks the merge engine through Merge and MergeValue, first with its built-in behaviour and then
 * with list rules that match by field or by position. The tests build a target and a source, merge
 * in place, and inspect the target or the error. Rules are registered on an Options record for the
 * exact C++ list type being merged. Absent and present-but-empty sides behave differently, so
 * Ensure() is used where an empty list or map must be present.
 */
#include "utils/merge/merge.h"

#include <gtest/gtest.h>

#include "apis/service/v1/common.pb.h"
#include "platform/kube/quantity.h"

namespace trelvix::utils::merge {
namespace {

namespace sv1 = apis::service::v1;
using proto::Box;
using proto::List;
using proto::Map;
using proto::RawJSON;

List<proto::Text> Strings(std::initializer_list<std::string> v) {
  return List<proto::Text>(std::vector<proto::Text>(v.begin(), v.end()));
}

TEST(Merge, ArgumentChecks) {
  sv1::Flag src{.Key = "k"};
  EXPECT_EQ(Merge<sv1::Flag>(nullptr, src).error().What(), "target can not be zero value");
  // A default-constructed record is refused, unlike a null options pointer, which stands for the
  // defaults.
  Options broken;
  sv1::Flag dst;
  EXPECT_EQ(Merge(&dst, src, &broken).error().What(),
            "invalid options, use NewOptions() to generate and then modify as needed");
  ASSERT_TRUE(Merge(&dst, src));  // absent options: a fresh NewOptions()
  EXPECT_EQ(dst.Key, "k");
  // A null source is a successful no-op, so the key set by the merge before it survives.
  const sv1::Flag* none = nullptr;
  ASSERT_TRUE(Merge(&dst, none));
  EXPECT_EQ(dst.Key, "k");
  const sv1::KeyValue other;
  EXPECT_EQ(MergeValue(reflect::TypeOf<sv1::Flag>(), &dst, reflect::TypeOf<sv1::KeyValue>(), &other,
                       nullptr)
                .error()
                .What(),
            "Types do not match: Flag, KeyValue");
}

TEST(Merge, DefaultDecisionUnderTheSwitches) {
  const struct {
    bool overwrite, ignore_empty;
    std::string target, source, want;
  } cases[] = {
      {true, true, "t", "", "t"},  {true, true, "t", "s", "s"}, {false, true, "t", "s", "t"},
      {false, true, "t", "", "t"}, {true, false, "t", "", ""},  {false, false, "t", "s", "t"},
  };
  // Every row starts from a target of "t". The source "s" wins only where overwrite is on, and the
  // empty source wins only where, in addition, ignore-empty is off.
  for (const auto& c : cases) {
    Options o = NewOptions();
    o.Overwrite = c.overwrite;
    o.IgnoreEmpty = c.ignore_empty;
    sv1::Flag dst{.Key = c.target};
    ASSERT_TRUE(Merge(&dst, sv1::Flag{.Key = c.source}, &o));
    EXPECT_EQ(dst.Key, c.want) << c.overwrite << c.ignore_empty << c.target << "/" << c.source;
  }
  Options o = NewOptions();
  o.IgnoreEmpty = true;
  sv1::ProtoPort port{.Port = 80};
  ASSERT_TRUE(Merge(&port, sv1::ProtoPort{.Port = 0}, &o));
  EXPECT_EQ(port.Port, 80);  // a source 0 never replaces under ignore-empty
}

TEST(Merge, MapsTakeSourceEntriesAsIndependentCopies) {
  sv1::ExtensionEntry src;
  src.Values.Ensure()["a"] = RawJSON("1");
  src.Values.Ensure()["skip"] = RawJSON();  // an absent value
  sv1::ExtensionEntry absent;
  ASSERT_TRUE(Merge(&absent, src));
  EXPECT_EQ(absent.Values, src.Values);     // an absent target map takes the source map whole
  src.Values.Ensure()["a"] = RawJSON("2");  // ... as a copy: the maps are not shared
  EXPECT_EQ(absent.Values.find("a")->second.view(), "1");

  sv1::ExtensionEntry present;
  present.Values.Ensure()["keep"] = RawJSON("0");
  present.Values.Ensure()["skip"] = RawJSON("7");
  ASSERT_TRUE(Merge(&present, src));
  // The three keys are keep, skip and a: target keys that the source lacks stay.
  EXPECT_EQ(present.Values.size(), 3u);
  EXPECT_EQ(present.Values.find("skip")->second.view(),
            "7");  // an empty source entry changes nothing
  EXPECT_EQ(present.Values.find("a")->second.view(), "2");

  sv1::ExtensionEntry empty;
  // Ensure() makes the target present and so forces the merge entry by entry; an absent target
  // would take the map whole, empty entry included.
  empty.Values.Ensure();
  sv1::ExtensionEntry only_empty;
  only_empty.Values.Ensure()["skip"] = RawJSON();
  ASSERT_TRUE(Merge(&empty, only_empty));
  EXPECT_TRUE(empty.Values.empty());  // an empty source entry adds no key
}

TEST(Merge, SliceAppendsAndBytesFillEmptySides) {
  sv1::TopologyQuery dst{.GroupBy = Strings({"a"})};
  // The built-in list rule appends without looking for duplicates, so "a" and "a" give two
  // elements.
  ASSERT_TRUE(Merge(&dst, sv1::TopologyQuery{.GroupBy = Strings({"a"})}));
  EXPECT_EQ(dst.GroupBy, Strings({"a", "a"}));

  sv1::OwnedValue ov{.Reason = proto::Bytes("why")};
  // Ignore-empty is off here, yet present empty bytes do not clear the target.
  ASSERT_TRUE(Merge(&ov, sv1::OwnedValue{.Reason = proto::Bytes::Empty()}));
  EXPECT_EQ(ov.Reason.view(), "why");
  sv1::OwnedValue empty{.Reason = proto::Bytes::Empty()};
  ASSERT_TRUE(Merge(&empty, sv1::OwnedValue{.Reason = proto::Bytes("src")}));
  EXPECT_EQ(empty.Reason.view(), "src");
}

TEST(Merge, QuantitiesMergeWholeLastPresentWins) {
  Options o = NewOptions();
  o.IgnoreEmpty = true;
  sv1::Limits dst{.CPU = Box<kube::Quantity>(kube::Quantity::MustParse("2"))};
  // A quantity is empty by absence, not by amount, so "0" beats "2" even with ignore-empty on.
  // RootFS is absent on both sides and stays absent.
  sv1::Limits src{.CPU = Box<kube::Quantity>(kube::Quantity::MustParse("0")),
                  .RAM = Box<kube::Quantity>(kube::Quantity::MustParse("1Gi"))};
  ASSERT_TRUE(Merge(&dst, src, &o));
  EXPECT_EQ(dst.CPU->String(), "0");  // present, so it replaces
  EXPECT_EQ(dst.RAM->String(), "1Gi");
  EXPECT_FALSE(dst.RootFS.has_value());
}

using FlagList = List<Box<sv1::Flag>>;

FlagList Flags(std::initializer_list<std::pair<std::string, std::string>> kv) {
  FlagList l;
  // Makes the list present even when no pairs are given, so it is not mistaken for an absent one.
  l.Ensure();
  for (const auto& [k, from] : kv) l.push_back(Box<sv1::Flag>(sv1::Flag{.Key = k, .From = from}));
  return l;
}

TEST(Merge, ByFieldMatchesMergesAndAppends) {
  Options o = NewOptions();
  o.IgnoreEmpty = true;
  o.SetTypeMergeFunc<FlagList>(mergeSliceByField{"Key"}.Func());
  sv1::TopologyQuery unused;
  (void)unused;
  FlagList dst = Flags({{"k", "t"}});
  // The source k merges into the target's k, turning From from "t" into "s". The first m is
  // appended with "x", and the second m then finds that new element and sets it to "y".
  FlagList src = Flags({{"k", "s"}, {"m", "x"}, {"m", "y"}});
  src.push_back(Box<sv1::Flag>());  // a null element is skipped
  ASSERT_TRUE(Merge(&dst, src, &o));
  ASSERT_EQ(dst.size(), 2u);
  EXPECT_EQ(dst[0]->From, "s");
  EXPECT_EQ(dst[1]->Key, "m");
  EXPECT_EQ(dst[1]->From, "y");  // equal keys within the source merge into one

  FlagList absent;
  ASSERT_TRUE(Merge(&absent, src, &o));
  // The four are k, both m elements and the null one: the field rule does not run, so nothing is
  // joined or skipped.
  EXPECT_EQ(absent.size(), 4u);  // an absent target takes the source list as it is

  Options bad = NewOptions();
  bad.SetTypeMergeFunc<FlagList>(mergeSliceByField{"Nope"}.Func());
  FlagList a, b;
  // Both lists are present but hold no elements, which shows that the field name is checked
  // against the element type rather than against a first element.
  a.Ensure();
  b.Ensure();
  EXPECT_EQ(Merge(&a, b, &bad).error().What(), "field Nope of element type *Flag does not exist");
}

TEST(Merge, ByFieldFindsKeysThroughEmbeddedRecords) {
  using NodeFlags = List<Box<sv1::NodeFlag>>;
  Options o = NewOptions();
  o.SetTypeMergeFunc<NodeFlags>(mergeSliceByField{"Key"}.Func());
  NodeFlags dst, src;
  // Key is declared in the embedded KeyValue, not in NodeFlag itself; one element left after the
  // merge proves that the lookup reached it.
  dst.push_back(Box<sv1::NodeFlag>(sv1::NodeFlag{.KeyValue = {.Key = "k"}, .To = "a"}));
  src.push_back(Box<sv1::NodeFlag>(sv1::NodeFlag{.KeyValue = {.Key = "k"}, .To = "b"}));
  ASSERT_TRUE(Merge(&dst, src, &o));
  ASSERT_EQ(dst.size(), 1u);
  EXPECT_EQ(dst[0]->To, "b");
}

TEST(Merge, ByIndex) {
  Options o = NewOptions();
  o.SetTypeMergeFunc<FlagList>(mergeSliceByIndex{}.Func());
  FlagList dst = Flags({{"a", "1"}, {"b", "2"}});
  // A shorter source touches only the positions it has, so the second element stays as it was.
  ASSERT_TRUE(Merge(&dst, Flags({{"x", "9"}}), &o));
  ASSERT_EQ(dst.size(), 2u);
  EXPECT_EQ(dst[0]->Key, "x");
  EXPECT_EQ(dst[1]->Key, "b");
  FlagList one = Flags({{"a", "1"}});
  // Position 0 merges, and positions 1 and 2, which the target lacks, are appended.
  ASSERT_TRUE(Merge(&one, Flags({{"x", ""}, {"y", ""}, {"z", ""}}), &o));
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0]->From, "");  // overwrite on, ignore-empty off: the source's empty text
  EXPECT_EQ(one[2]->Key, "z");
}

TEST(Merge, NestedErrorsCarryTheirPath) {
  Options o = NewOptions();
  o.SetTypeMergeFunc<List<Box<sv1::KeyValue>>>(
      [](const reflect::Type&, void*, const void*, const Options&) -> Status {
        return Fail("boom");
      });
  sv1::TopologyQuery dst, src;
  // Both sides hold a present list so that the failing rule is reached; an absent target would
  // simply take the source list.
  dst.Flags.push_back(Box<sv1::KeyValue>(sv1::KeyValue{.Key = "a"}));
  src.Flags.push_back(Box<sv1::KeyValue>(sv1::KeyValue{.Key = "b"}));
  dst.Name = "keep";
  src.Name = "changed";
  auto r = Merge(&dst, src, &o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "failed to merge field `TopologyQuery.Flags`: boom");
  EXPECT_EQ(dst.Name, "keep");  // the target is replaced only on success
}

}  // namespace
}  // namespace trelvix::utils::merge
