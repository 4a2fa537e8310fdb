#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <sstream>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "platform/proto/bytes.h"
#include "platform/proto/list.h"
#include "platform/proto/map.h"
#include "platform/proto/text_value.h"

namespace trelvix::proto {
namespace {

// Long enough that the text lives on the heap: a lost or doubled element shows under ASan.
std::string Long(int i) { return "a value long enough to be allocated #" + std::to_string(i); }

TEST(ListState, AbsentEmptyAndFullAreDistinct) {
  List<std::string> absent;
  List<std::string> empty;
  empty.Ensure();
  List<std::string> full{Long(1)};
  EXPECT_TRUE(absent.IsNil());
  EXPECT_FALSE(empty.IsNil());
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(absent == empty);
  EXPECT_FALSE(empty == full);

  // Copies and moves keep the state; reserve is only a hint.
  List<std::string> a2 = absent, e2 = empty;
  EXPECT_TRUE(a2.IsNil());
  EXPECT_FALSE(e2.IsNil());
  a2.reserve(10);
  EXPECT_TRUE(a2.IsNil());
  List<std::string> moved = std::move(e2);
  EXPECT_FALSE(moved.IsNil());

  // Every mutation makes the list present; SetNil makes it absent again.
  List<std::string> c;
  c.clear();
  EXPECT_FALSE(c.IsNil());
  c.SetNil();
  EXPECT_TRUE(c.IsNil());
  c.push_back("x");
  EXPECT_FALSE(c.IsNil());

  // Assigning into the storage of a present list, even from an absent one, keeps it present.
  List<std::string> d{Long(2)};
  d.Ensure() = absent.vec();
  EXPECT_FALSE(d.IsNil());
  EXPECT_TRUE(d.empty());
}

TEST(ListStorage, GrowsCopiesAndEditsLikeAVector) {
  List<std::string> l;
  for (int i = 0; i < 100; ++i) l.push_back(Long(i));
  l.emplace_back(l[0]);  // an argument from the list itself survives the growth
  ASSERT_EQ(l.size(), 101u);
  EXPECT_EQ(l.back(), Long(0));

  List<std::string> copy = l;
  copy[5] = "changed";
  EXPECT_EQ(l[5], Long(5));  // a copy shares nothing with its source

  auto& v = copy.Ensure();
  v.erase(v.begin() + 1, v.begin() + 3);
  v.insert(v.begin(), "first");
  ASSERT_EQ(v.size(), 100u);
  EXPECT_EQ(v[0], "first");
  EXPECT_EQ(v[1], Long(0));
  EXPECT_EQ(v[2], Long(3));
  v.resize(2);
  v.shrink_to_fit();
  EXPECT_EQ(v.capacity(), 2u);
  EXPECT_EQ(std::vector<std::string>(v.begin(), v.end()),
            (std::vector<std::string>{"first", Long(0)}));
}

TEST(MapState, AbsentEmptyAndFullAreDistinct) {
  Map<std::string> absent;
  Map<std::string> empty;
  empty.Ensure();
  EXPECT_TRUE(absent.IsNil());
  EXPECT_FALSE(empty.IsNil());
  EXPECT_FALSE(absent == empty);
  EXPECT_EQ(absent.erase("k"), 0u);
  EXPECT_TRUE(absent.IsNil());  // erasing nothing changes nothing
  EXPECT_EQ(absent.find("k"), absent.end());

  Map<std::string> copy = absent;
  EXPECT_TRUE(copy.IsNil());
  copy["k"];
  EXPECT_FALSE(copy.IsNil());
  copy.SetNil();
  EXPECT_TRUE(copy.IsNil() && copy.empty());
}

TEST(MapOrder, KeysStayInByteOrderWhateverTheInsertionOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"ascending", {"a", "b", "c", "d"}},
      {"descending", {"d", "c", "b", "a"}},
      {"interleaved", {"c", "a", "d", "b"}},
      {"repeated", {"b", "a", "b", "d", "c", "a"}},
      {"byte order", {"b", "B", "a-b", "a", "ab"}},
      {"one key thrice", {"k", "k", "k"}},
      {"repeats in order", {"a", "a", "b", "c", "c"}},
      {"empty key", {"", "b", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map<std::string> m;
    std::map<std::string, std::string> want;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      m.insert_or_assign(c.keys[i], Long(static_cast<int>(i)));
      want.insert_or_assign(c.keys[i], Long(static_cast<int>(i)));
    }
    std::vector<std::pair<std::string, std::string>> got(m.begin(), m.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>(want.begin(), want.end())));
    for (const auto& [k, v] : want) {
      auto it = m.find(k);
      ASSERT_NE(it, m.end());
      EXPECT_EQ(it->second, v);
    }
    EXPECT_EQ(m.count("zz"), 0u);

    // Built in bulk: the same map as key by key, repeated keys settled the same way.
    Map<std::string> last_wins;
    Map<std::string> first_wins;
    Map<std::string> emplaced;
    for (size_t i = 0; i < c.keys.size(); ++i) {
      last_wins.Ensure().append_unsorted(c.keys[i], Long(static_cast<int>(i)));
      first_wins.Ensure().append_unsorted(c.keys[i], Long(static_cast<int>(i)));
      emplaced.Ensure().emplace(c.keys[i], Long(static_cast<int>(i)));
    }
    last_wins.Ensure().sort_last_wins();
    first_wins.Ensure().sort_first_wins();
    EXPECT_TRUE(last_wins == m);
    EXPECT_TRUE(first_wins == emplaced);
    ASSERT_NE(last_wins.find(c.keys.back()), last_wins.end());
    EXPECT_EQ(last_wins.find(c.keys.back())->second, Long(static_cast<int>(c.keys.size() - 1)));

    EXPECT_EQ(m.erase(c.keys[0]), 1u);
    EXPECT_EQ(m.count(c.keys[0]), 0u);
    EXPECT_EQ(m.size(), want.size() - 1);
  }
}

TEST(MapStorage, NestedValuesAreDeepCopies) {
  Map<List<std::string>> m;
  m["b"].push_back(Long(1));
  m["a"].push_back(Long(2));
  m.Ensure().emplace("c", List<std::string>{Long(3)});
  EXPECT_FALSE(m.Ensure().emplace("c", List<std::string>{}).second);  // keeps the first
  Map<List<std::string>> copy = m;
  copy["a"][0] = "changed";
  EXPECT_EQ(m.map().at("a")[0], Long(2));
  EXPECT_EQ(copy.map().at("c")[0], Long(3));
  EXPECT_TRUE(m.find("a")->second == List<std::string>{Long(2)});
  EXPECT_FALSE(m == copy);
  copy["a"][0] = Long(2);
  EXPECT_TRUE(m == copy);

  Map<std::string> init{{"z", "1"}, {"y", "2"}};
  EXPECT_EQ(init.begin()->first, "y");
}

// Sizes around the inline limit, an embedded NUL and a long text: each must survive every
// way a Text is made, copied, moved and compared.
TEST(TextValue, KeepsEveryTextAcrossCopiesAndMoves) {
  const std::vector<std::string> texts = {
      "", "a", "TCP", "Running", "worker-1", std::string("a\0b", 3), std::string(7, '\0'),
      std::string("abcdefg\0", 8), "abcdefg\x80", "abcdefg\xff", "abcdefg\x7f", "abcdefghi",
      Long(3)};
  for (const std::string& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t));
    Text s = t;
    EXPECT_EQ(s.size(), t.size());
    EXPECT_EQ(s.empty(), t.empty());
    EXPECT_EQ(std::string_view(s), t);
    EXPECT_EQ(std::string(s), t);
    EXPECT_TRUE(s == t);
    EXPECT_TRUE(s == Text(std::string_view(t)));

    Text c = s;
    EXPECT_EQ(c.view(), t);
    Text m = std::move(c);
    EXPECT_EQ(m.view(), t);
    EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
    c = m;
    EXPECT_EQ(c.view(), t);
    c = std::move(m);
    EXPECT_EQ(c.view(), t);
    c = c;  // NOLINT: self-assignment keeps the text
    EXPECT_EQ(c.view(), t);

    // Assigning a part of itself.
    Text p = t;
    if (!t.empty()) {
      p = p.view().substr(1);
      EXPECT_EQ(p.view(), t.substr(1));
    }
    Text q = t;
    q.append(q);
    EXPECT_EQ(q.view(), t + t);
    q.clear();
    EXPECT_TRUE(q.empty());

    // Edits in place keep the other bytes, whatever byte is written.
    if (!t.empty()) {
      Text e = t;
      e[t.size() - 1] = '\0';
      std::string want = t;
      want.back() = '\0';
      EXPECT_EQ(e.view(), want);
      e[0] = '\xff';
      want.front() = '\xff';
      EXPECT_EQ(e.view(), want);
    }
  }
}

TEST(TextValue, ComparesAndFormatsLikeText) {
  Text a = "apple", b = "a much longer banana text";
  const std::string kA = "apple";
  EXPECT_TRUE(a == "apple");
  EXPECT_TRUE("apple" == a);
  EXPECT_TRUE(a == kA);
  EXPECT_TRUE(kA == a);
  EXPECT_TRUE(a == std::string_view("apple"));
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a != "apples");
  EXPECT_TRUE(b < a);  // byte order: ' ' < 'p'
  EXPECT_TRUE(a < "apples");
  EXPECT_TRUE(Text("") < Text(std::string_view("\0", 1)));

  EXPECT_EQ(a + "-" + b, "apple-a much longer banana text");
  EXPECT_EQ(std::string("x") + a, "xapple");
  EXPECT_EQ(fmt::format("[{}|{:>7}]", a, Text("ab")), "[apple|     ab]");
  std::ostringstream os;
  os << b;
  EXPECT_EQ(os.str(), b.view());
  EXPECT_EQ(std::hash<Text>()(b), std::hash<std::string_view>()(b.view()));

  std::string out;
  out += a;
  out.append(b);
  EXPECT_EQ(out, "applea much longer banana text");
  EXPECT_TRUE(b.starts_with("a much"));
  EXPECT_EQ(b.substr(2, 4), "much");
  EXPECT_EQ(b.find("banana"), 14u);
}

TEST(ByteStringState, AbsentEmptyAndFullAreDistinct) {
  RawJSON absent, empty = RawJSON::Empty(), short_value("[1]"), long_value(Long(4).c_str());
  EXPECT_TRUE(absent.IsNil());
  EXPECT_FALSE(empty.IsNil());
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(absent == empty);
  EXPECT_EQ(short_value.view(), "[1]");
  EXPECT_EQ(long_value.view(), Long(4));

  // Copies and moves keep the state.
  RawJSON a2 = absent, e2 = empty, l2 = long_value;
  EXPECT_TRUE(a2.IsNil());
  EXPECT_FALSE(e2.IsNil());
  EXPECT_TRUE(l2 == long_value);
  RawJSON moved = std::move(e2);
  EXPECT_FALSE(moved.IsNil());

  // Assigning empty text makes a present value; SetNil and Ensure move between the states.
  Bytes b;
  b.assign(std::string_view());
  EXPECT_FALSE(b.IsNil());
  b.assign(std::string_view(Long(5)));
  EXPECT_EQ(b.str(), Long(5));
  b.SetNil();
  EXPECT_TRUE(b.IsNil());
  EXPECT_TRUE(b.empty());
  b.Ensure();
  EXPECT_FALSE(b.IsNil());
  EXPECT_TRUE(b.empty());
  b.assign(std::string_view("x"));
  b.Ensure();
  EXPECT_EQ(b.view(), "x");
}

}  // namespace
}  // namespace trelvix::proto
