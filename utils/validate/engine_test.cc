/*
 * Pins the building blocks of validation one at a time: path joining, error combining, the
 * uniqueness check, the rules run through InPath, and the semantic version matcher. Many checks
 * compare rendered text, so the wording, separators and order of messages are part of what is
 * fixed here. Small helpers make plain errors and failed outcomes, and another flattens an outcome
 * back into its messages so that order can be compared. The table tests keep the expected value
 * beside the computed one and print the case name on a mismatch.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/proto/box.h"
#include "platform/proto/bytes.h"
#include "platform/proto/list.h"
#include "utils/validate/errors.h"
#include "utils/validate/path.h"
#include "utils/validate/rules.h"

namespace trelvix::validate {
namespace {

Error E(std::string text) { return Error(std::move(text)); }
std::unexpected<Error> U(std::string text) { return std::unexpected(E(std::move(text))); }

// Goes through Errors, so a success gives an empty vector, a plain error one text, and a list one
// text per member in order.
std::vector<std::string> Texts(const Status& s) {
  std::vector<std::string> out;
  for (const auto& e : Errors(s)) out.push_back(e.What());
  return out;
}

TEST(PathTest, JoinAndLocalPath) {
  // The empty path is written as a lone dot; other paths get a dot before each element.
  EXPECT_EQ(Join(Path{}), ".");
  EXPECT_EQ(Join(Path{"spec", "clusters[1]", "name"}), ".spec.clusters[1].name");
  // Elements are joined verbatim, without escaping, so a key such as a.b[x] can't be told from
  // nested elements in the text.
  EXPECT_EQ(Join(Path{"spec", "dependencies", "a.b[x]"}), ".spec.dependencies.a.b[x]");

  const Path list{"spec", "clusters[]"};
  EXPECT_EQ(LocalPath(list, 12), (Path{"spec", "clusters[12]"}));
  EXPECT_EQ(list, (Path{"spec", "clusters[]"}));  // input untouched
  // Without a placeholder in the last element, or without any element, the index is ignored and an
  // equal path comes back.
  EXPECT_EQ(LocalPath(Path{"spec", "additional"}, 3), (Path{"spec", "additional"}));
  EXPECT_EQ(LocalPath(Path{}, 3), Path{});
  // Only the first placeholder of the last element; earlier elements stay.
  EXPECT_EQ(LocalPath(Path{"a[]", "b[][]"}, 0), (Path{"a[]", "b[0][]"}));

  const Path base{"spec"};
  // Appending builds a new path and leaves the left operand alone, so one base path can serve
  // several fields.
  const Path ext = base + "name";
  EXPECT_EQ(base, Path{"spec"});
  EXPECT_EQ(Join(ext), ".spec.name");
}

TEST(AppendErrorTest, FlattensInOrder) {
  // Default outcomes are successes, and combining two of them gives a success rather than a list
  // of zero errors.
  EXPECT_TRUE(AppendError({}, {}));

  const Error one = E("one");
  Status got = AppendError(std::unexpected(one), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), one);  // that very error, not a list
  EXPECT_EQ(AsErrorList(got.error()), nullptr);
  // The lone error survives unchanged on the right as well, so the position of the success doesn't
  // matter.
  got = AppendError({}, std::unexpected(one));
  EXPECT_EQ(got.error(), one);

  Status two = AppendError(U("a"), U("b"));
  // Nested so that both operands of the next call are lists: a, b on the left and c, d, e on the
  // right must give 2 + 3 = 5 members, not a list of two lists.
  Status three = AppendError(AppendError(U("c"), U("d")), U("e"));
  Status five = AppendError(two, three);
  ASSERT_FALSE(five);
  const auto* list = AsErrorList(five.error());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->errors.size(), 5u);
  EXPECT_EQ(Texts(five), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(five.error().What(), "5 errors: a, b, c, d, e");
  // No member may be a list itself; this invariant is what makes unpacking a list one level deep
  // sufficient.
  for (const auto& e : list->errors) EXPECT_EQ(AsErrorList(e), nullptr);

  // An error that wraps a list is a single error, not a list to flatten.
  Error wrapped = Error::Context("ctx", five.error());
  EXPECT_EQ(AsErrorList(wrapped), nullptr);
  // The wrapped list of five counts as one and x as one, hence 2 rather than 6.
  EXPECT_EQ(Texts(AppendError(std::unexpected(wrapped), U("x"))).size(), 2u);
}

TEST(AppendErrorTest, CollectorMatchesRepeatedAppend) {
  // Successes stand at the start, in the middle and at the end, and one step is already a list, so
  // skipping and flattening are both exercised: 1 + 2 + 1 = 4 errors.
  std::vector<Status> steps = {{}, U("a"), {}, AppendError(U("b"), U("c")), U("d"), {}};
  Status folded;
  Collector c;
  for (const auto& s : steps) {
    folded = AppendError(folded, s);
    c.Add(s);
  }
  ASSERT_FALSE(c.Result());
  EXPECT_EQ(c.Result().error().What(), folded.error().What());
  EXPECT_EQ(folded.error().What(), "4 errors: a, b, c, d");

  Collector single;
  const Error only = E("only");
  single.Add({});
  single.Add(std::unexpected(only));
  EXPECT_EQ(single.Result().error(), only);
  // A collector that was given nothing reports success, so a caller can return its result without
  // checking the size first.
  EXPECT_TRUE(Collector().Result());
}

TEST(UniqueTest, ReportsFirstIndexAndRecordsEveryName) {
  std::vector<std::string> seen;
  std::vector<std::string> got;
  const std::array<std::string, 4> names = {"a", "b", "a", "a"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The path names the current element, while seen carries the earlier names from one call to
    // the next.
    auto st = Unique(LocalPath(Path{"spec", "clusters[]"}, i) + "name", seen, names[i]);
    if (!st) {
      got.push_back(st.error().What());
      EXPECT_EQ(RuleCode(st.error()), "validation_is_unique");
      // The sentinel's text is in the message, not in the cause chain.
      EXPECT_FALSE(st.error().Is(ErrAlreadyDefined()));
    }
  }
  // The name at index 3 points to index 0, the first occurrence, not to the nearer duplicate at
  // index 2.
  EXPECT_EQ(got,
            (std::vector<std::string>{".spec.clusters[2].name 'a' already defined at index 0",
                                      ".spec.clusters[3].name 'a' already defined at index 0"}));
  // Duplicates are recorded too, which keeps positions in seen equal to list indices. Dropping
  // them would shift the index reported for later names.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "a", "a"}));

  // An empty name takes part in the comparison like any other, so the second one is a duplicate.
  std::vector<std::string> empties;
  EXPECT_TRUE(Unique(Path{"x[0]", "name"}, empties, ""));
  auto st = Unique(Path{"x[1]", "name"}, empties, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), ".x[1].name '' already defined at index 0");

  // The comparison is case-sensitive: db and DB are two different names.
  std::vector<std::string> cased;
  EXPECT_TRUE(Unique(Path{"n"}, cased, "db"));
  EXPECT_TRUE(Unique(Path{"n"}, cased, "DB"));
}

// A record for the absence rules. With x left at zero it shows that a record isn't judged empty by
// the values of its fields.
struct Rec {
  int x = 0;
};

TEST(RulesTest, AbsentAndEmpty) {
  proto::List<int> nil_list, empty_list, full_list{1};
  // Makes the list present without adding an element, which is what separates it from nil_list in
  // the table.
  empty_list.Ensure();
  proto::RawJSON nil_raw, empty_raw = proto::RawJSON::Empty(), null_raw("null");
  proto::Box<Rec> nil_box, zero_box{Rec{}};

  // In each row absent implies empty, but not the reverse: an empty string, a zero or false is
  // empty yet not absent. The JSON text null is neither, since it is a value that was given.
  struct Case {
    const char* name;
    bool absent, empty;
    bool got_absent, got_empty;
  } cases[] = {
      {"text", false, true, IsAbsent(std::string()), IsEmpty(std::string())},
      {"text set", false, false, IsAbsent(std::string("a")), IsEmpty(std::string("a"))},
      {"zero", false, true, IsAbsent(std::uint32_t{0}), IsEmpty(std::uint32_t{0})},
      {"number", false, false, IsAbsent(std::uint32_t{2}), IsEmpty(std::uint32_t{2})},
      {"false", false, true, IsAbsent(false), IsEmpty(false)},
      {"nil list", true, true, IsAbsent(nil_list), IsEmpty(nil_list)},
      {"empty list", false, true, IsAbsent(empty_list), IsEmpty(empty_list)},
      {"list", false, false, IsAbsent(full_list), IsEmpty(full_list)},
      {"nil raw", true, true, IsAbsent(nil_raw), IsEmpty(nil_raw)},
      {"empty raw", false, true, IsAbsent(empty_raw), IsEmpty(empty_raw)},
      {"raw null", false, false, IsAbsent(null_raw), IsEmpty(null_raw)},
      {"nil box", true, true, IsAbsent(nil_box), IsEmpty(nil_box)},
      {"zero record", false, false, IsAbsent(zero_box), IsEmpty(zero_box)},
      {"bare record", false, false, IsAbsent(Rec{}), IsEmpty(Rec{})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got_absent, c.absent) << c.name;
    EXPECT_EQ(c.got_empty, c.empty) << c.name;
  }
}

TEST(RulesTest, MessagesAndCodesAtPath) {
  const Path p{"spec", "version"};
  proto::Box<Rec> nil_box, box{Rec{}};
  proto::List<int> empty_list;
  empty_list.Ensure();
  // InPath runs its rules in order and stops at the first failure, so an empty string under
  // Required and Semver reports only the blank. NotNil accepts a zero that Required rejects.
  // InRuleStr passes an empty string, so a mandatory field needs Required beside it, and it
  // compares case-sensitively, so Label isn't label.
  struct Case {
    const char* name;
    Status got;
    const char* text;  // nullptr: passes
    const char* code;
  } cases[] = {
      {"required blank", InPath(p, std::string(), Required{}), ".spec.version: cannot be blank",
       "validation_required"},
      {"required zero", InPath(p, std::uint32_t{0}, Required{}), ".spec.version: cannot be blank",
       "validation_required"},
      {"required record", InPath(p, box, Required{}), nullptr, ""},
      {"required nil record", InPath(p, nil_box, Required{}), ".spec.version: cannot be blank",
       "validation_required"},
      {"required when off", InPath(p, std::string(), RequiredWhen{false}), nullptr, ""},
      {"required when on", InPath(p, std::string(), RequiredWhen{true}),
       ".spec.version: cannot be blank", "validation_required"},
      {"nil or not empty text", InPath(p, std::string(), NilOrNotEmpty{}),
       ".spec.version: cannot be blank", "validation_nil_or_not_empty_required"},
      {"nil or not empty box", InPath(p, nil_box, NilOrNotEmpty{}), nullptr, ""},
      {"not nil", InPath(Path{"spec"}, nil_box, NotNil{}), ".spec: is required",
       "validation_not_nil_required"},
      {"not nil number", InPath(p, std::uint32_t{0}, NotNil{}), nullptr, ""},
      {"empty list passes", InPath(p, empty_list, Empty{}), nullptr, ""},
      {"empty fails", InPath(p, proto::List<int>{1}, Empty{}), ".spec.version: must be blank",
       "validation_empty"},
      {"semver", InPath(p, std::string("2.0"), Required{}, Semver{}),
       ".spec.version: must be a valid semantic version", "validation_is_semver"},
      {"semver ok", InPath(p, std::string("v2.0.0"), Required{}, Semver{}), nullptr, ""},
      {"first failure ends", InPath(p, std::string(), Required{}, Semver{}),
       ".spec.version: cannot be blank", "validation_required"},
      {"in", InPath(p, std::string("Label"), InRuleStr{{"label", "annotation"}}),
       ".spec.version: must be a valid value", "validation_in_invalid"},
      {"in empty", InPath(p, std::string(), InRuleStr{{"label", "annotation"}}), nullptr, ""},
      {"in match", InPath(p, std::string("annotation"), InRuleStr{{"label", "annotation"}}),
       nullptr, ""},
  };
  for (const auto& c : cases) {
    if (c.text == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() isn't called on
      // a success.
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().What();
      continue;
    }
    // Must be an ASSERT: the lines below call error(), which needs a failed outcome.
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().What(), c.text) << c.name;
    // Required and NilOrNotEmpty share the text "cannot be blank"; only the code tells them apart.
    EXPECT_EQ(RuleCode(c.got.error()), c.code) << c.name;
  }
  // The rule error stays reachable as the cause.
  EXPECT_NE(InPath(p, std::string(), Required{}).error().As<RuleError>(), nullptr);
}

TEST(RulesTest, SemanticVersions) {
  // One lowercase v may precede the three numbers. Pre-release identifiers may consist of hyphens,
  // so 1.0.0-- passes with the identifier "-". A leading zero is fine in an identifier with
  // letters (092a) and in build metadata (+001).
  for (const char* ok :
       {"1.2.3", "v1.2.3-rc.1+build.5", "0.0.0", "10.20.30", "1.0.0-0", "1.0.0-x-y.7z.092a",
        "1.0.0+001", "1.0.0-alpha+exp.sha.5114f85", "1.0.0--", "1.0.0-rc-1"}) {
    EXPECT_TRUE(IsSemver(ok)) << ok;
  }
  // Leading zeros fail in the three numbers (01.2.3) and in an all-digit pre-release identifier
  // (1.2.3-01). Empty identifiers, characters outside ASCII letters, digits and hyphens, and
  // surrounding spaces fail as well.
  for (const char* bad :
       {"1.2", "01.2.3", "1.02.3", "1.2.3-01", "1.2.3-", "1.2.3.4", "", "v", "vv1.2.3", "1.2.3+",
        "1.2.3-a..b", "1.2.3+a_b", "1.2.3-é", " 1.2.3", "1.2.3 ", "V1.2.3", "1.2.-3", "1..2.3"}) {
    EXPECT_FALSE(IsSemver(bad)) << bad;
  }
}

TEST(RulesTest, TypedValuesToStrings) {
  constexpr std::array<std::string_view, 2> to = {"label", "annotation"};
  EXPECT_EQ(MustTypedToStrings(to), (std::vector<std::string>{"label", "annotation"}));
  // Order is kept rather than sorted: 3, 1 becomes "3", "1".
  EXPECT_EQ(MustTypedToStrings(std::vector<int>{3, 1}), (std::vector<std::string>{"3", "1"}));
  // A value that isn't a sequence gives an empty vector, not a failure.
  EXPECT_TRUE(MustTypedToStrings(42).empty());
}

}  // namespace
}  // namespace trelvix::validate
