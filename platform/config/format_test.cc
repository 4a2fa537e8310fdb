#include "platform/config/format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "platform/base/nlohmann_json.h"
#include "platform/config/convert.h"
#include "platform/config/errors.h"
#include "platform/config/keys.h"
#include "platform/config/store.h"

namespace trelvix::config {
namespace {

using nlohmann::json;

std::string ReadTestdata(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FormatTest, ExtensionsInSearchOrder) {
  EXPECT_EQ(SupportedExtensions(),
            (std::vector<std::string>{"json", "toml", "yaml", "yml", "properties", "props", "prop",
                                      "hcl", "tfvars", "dotenv", "env", "ini"}));
  struct Case {
    const char* ext;
    std::optional<Format> want;
  } cases[] = {
      {"json", Format::kJson},
      {"toml", Format::kToml},
      {"yaml", Format::kYaml},
      {"yml", Format::kYaml},
      {"YML", Format::kYaml},
      {"properties", Format::kProperties},
      {"props", Format::kProperties},
      {"prop", Format::kProperties},
      {"hcl", Format::kHcl},
      {"tfvars", Format::kHcl},
      {"dotenv", Format::kDotenv},
      {"env", Format::kDotenv},
      {"ini", Format::kIni},
      {"xml", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatForExtension(c.ext), c.want) << c.ext;
}

// Each fixture holds the same settings in its own format, with some keys in mixed case.
TEST(FormatTest, ReadsEveryFixture) {
  struct Case {
    const char* file;
    Format format;
    bool typed;  // numbers and booleans keep their type
  } cases[] = {
      {"settings.json", Format::kJson, true},
      {"settings.toml", Format::kToml, true},
      {"settings.yaml", Format::kYaml, true},
      {"settings.hcl", Format::kHcl, true},
      {"settings.properties", Format::kProperties, false},
      {"settings.env", Format::kDotenv, false},
      {"settings.ini", Format::kIni, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = Decode(c.format, ReadTestdata(c.file), c.file);
    ASSERT_TRUE(got) << got.error().What();
    const json& s = *got;
    EXPECT_EQ(s.value("kubeconfig", ""), "/etc/kube/config");
    EXPECT_EQ(s.value("requeue", ""), "90s");
    EXPECT_EQ(s.value("metrics-address", ""), ":9090");
    if (c.typed) {
      EXPECT_EQ(s["dry-run"], true);
      EXPECT_EQ(s["workers"], 4);
    } else {
      EXPECT_EQ(s["dry-run"], "true");
      EXPECT_EQ(s["workers"], "4");
    }
    // Either nested or flat: what a store lookup of log-level and log-file-path finds.
    std::string level =
        s.contains("log-level") ? ToString(s["log-level"]) : ToString(s["log"]["level"]);
    EXPECT_EQ(level, "debug");
    std::string path = s.contains("log-file-path") ? ToString(s["log-file-path"])
                       : s.contains("log-file")    ? ToString(s["log-file"]["path"])
                                                   : ToString(s["log"]["file"]["path"]);
    EXPECT_EQ(path, "/var/log/t.log");
  }
}

TEST(FormatTest, MalformedFileNamesFileAndLine) {
  struct Case {
    const char* file;
    Format format;
    int line;
  } cases[] = {
      {"bad.json", Format::kJson, 3}, {"bad.toml", Format::kToml, 3},
      {"bad.yaml", Format::kYaml, 4}, {"bad.properties", Format::kProperties, 3},
      {"bad.hcl", Format::kHcl, 3},   {"bad.env", Format::kDotenv, 3},
      {"bad.ini", Format::kIni, 3},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.format, ReadTestdata(c.file), std::string("testdata/") + c.file);
    ASSERT_FALSE(got) << c.file;
    EXPECT_TRUE(got.error().Is(ErrConfigParse())) << got.error().What();
    std::string where = fmt::format("testdata/{}:{}: ", c.file, c.line);
    EXPECT_EQ(got.error().What().rfind(where, 0), 0u) << got.error().What();
  }
}

TEST(FormatTest, SmallSyntaxErrors) {
  struct Case {
    Format format;
    const char* text;
    int line;
  } cases[] = {
      {Format::kJson, "[1, 2]", 1},      // not an object
      {Format::kYaml, "- a\n- b\n", 1},  // not a mapping
      {Format::kYaml, "a: b: c\n", 1},
      {Format::kHcl, "a = 1\nb = \"x\n", 2},    // unterminated string
      {Format::kHcl, "a = 1\na = 2\n", 2},      // duplicate attribute
      {Format::kHcl, "a = \"${var.x}\"\n", 1},  // interpolation
      {Format::kHcl, "a {\n  b = 1\n", 3},      // unclosed block
      {Format::kHcl, "a = 1 b = 2\n", 1},
      {Format::kHcl, "/* open\n\n", 1},
      {Format::kDotenv, "A=1\nB=\"open\n\nC=3\n", 2},  // unterminated quote
      {Format::kDotenv, "A=\"x\" y\n", 1},
      {Format::kIni, "[]\n", 1},
      {Format::kIni, "\n\n=3\n", 3},
      // A table header without a key broke an assertion of the TOML parser.
      {Format::kToml, "a = 1\n[\nb = 2\n", 2},
      {Format::kToml, "[ \t\n", 1},
      // Letters beyond ASCII between tokens reached undefined behaviour in its blank test.
      {Format::kToml, "\xC3\xA9 = 1\n", 1},
      {Format::kToml, "a = 1\nb = 2 \xEF\xBA\xBF\n", 2},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.format, c.text, "f");
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().Is(ErrConfigParse()));
    EXPECT_EQ(got.error().What().rfind(fmt::format("f:{}: ", c.line), 0), 0u)
        << c.text << " -> " << got.error().What();
  }
}

// Every cut of every fixture either reads or fails with a parse error; none may crash (the
// sanitizer build checks the reads stay in bounds).
TEST(FormatTest, TruncatedFilesFailCleanly) {
  struct Case {
    const char* file;
    Format format;
  } cases[] = {
      {"settings.json", Format::kJson},
      {"settings.toml", Format::kToml},
      {"settings.yaml", Format::kYaml},
      {"settings.hcl", Format::kHcl},
      {"settings.properties", Format::kProperties},
      {"settings.env", Format::kDotenv},
      {"settings.ini", Format::kIni},
  };
  for (const auto& c : cases) {
    std::string text = ReadTestdata(c.file);
    for (size_t n = 0; n <= text.size(); n++) {
      auto got = Decode(c.format, std::string_view(text).substr(0, n), c.file);
      if (!got) {
        EXPECT_TRUE(got.error().Is(ErrConfigParse())) << c.file << " cut at " << n;
      }
    }
  }
}

TEST(FormatTest, ByteOrderMarkIsIgnored) {
  for (Format f : {Format::kProperties, Format::kDotenv, Format::kIni, Format::kHcl}) {
    auto got = Decode(f, "\xEF\xBB\xBFkey = 1\n", "f");
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_TRUE(got->contains("key")) << got->dump();
  }
}

TEST(FormatTest, EmptyFileHasNoSettings) {
  for (Format f : {Format::kJson, Format::kToml, Format::kYaml, Format::kProperties, Format::kHcl,
                   Format::kDotenv, Format::kIni}) {
    auto got = Decode(f, "\n  \n", "f");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, json::object());
  }
}

TEST(FormatTest, ReaderDetails) {
  struct Case {
    Format format;
    const char* text;
    json want;
  } cases[] = {
      // YAML scalars: quoted texts stay texts, plain ones are resolved.
      {Format::kYaml,
       "a: \"true\"\nb: yes\nc: 0x10\nd: 1.5\ne: ~\nf: !!str 12\ng: [1, x]\n",
       {{"a", "true"},
        {"b", "yes"},
        {"c", 16},
        {"d", 1.5},
        {"e", nullptr},
        {"f", "12"},
        {"g", json::array({1, "x"})}}},
      {Format::kToml,
       "d = 1979-05-27T07:32:00Z\n[a.b]\nc = [1, 2]\n",
       {{"d", "1979-05-27T07:32:00Z"}, {"a", {{"b", {{"c", json::array({1, 2})}}}}}}},
      {Format::kProperties,
       "a\\ b = x\\ty\nc=\\u00b5\nempty\nd = trailing\\\n",
       {{"a b", "x\ty"}, {"c", "\xC2\xB5"}, {"empty", ""}, {"d", "trailing"}}},
      {Format::kHcl,
       "a = [1, 2.5, \"x\",\n  true]\nb = { c = 1, \"d\" : null }\nblk \"lbl\" {\n  x = -3\n}\n"
       "blk other { y = 1 }\nblk \"lbl\" {\n  z = \"$${lit}\"\n}\n",
       {{"a", json::array({1, 2.5, "x", true})},
        {"b", {{"c", 1}, {"d", nullptr}}},
        {"blk", {{"lbl", {{"x", -3}, {"z", "${lit}"}}}, {"other", {{"y", 1}}}}}}},
      {Format::kDotenv,
       "A='no $x \\n'\nB=\"l1\\nl2 \\$x\"\nC=a#b\nD=\"multi\nline\"\n",
       {{"a", "no $x \\n"}, {"b", "l1\nl2 $x"}, {"c", "a#b"}, {"d", "multi\nline"}}},
      {Format::kIni,
       "top = 1\n[S]\nk = 'q' \nv = a ; b\n[s]\nw = 2\n",
       {{"top", "1"}, {"s", {{"k", "q"}, {"v", "a ; b"}, {"w", "2"}}}}},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.format, c.text, "f");
    ASSERT_TRUE(got) << c.text << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

struct NumberCase {
  Format format;
  std::string text;
  json want;          // the value of "a" (under "b" for nested inputs)
  const char* error;  // or the error after "f:<line>: "
};

// The number read has the kind and value wanted (its dump: a float would compare equal to a
// large whole number it only approximates, and -0.0 to 0.0), or the error names key and
// line; written again in the same format, it reads back as it was.
void ExpectNumber(const NumberCase& c) {
  SCOPED_TRACE(c.text);
  auto got = Decode(c.format, c.text, "f");
  if (c.error != nullptr) {
    ASSERT_FALSE(got) << got->dump();
    EXPECT_TRUE(got.error().Is(ErrConfigParse()));
    EXPECT_EQ(got.error().What().rfind(std::string("f:") + c.error, 0), 0u) << got.error().What();
    return;
  }
  ASSERT_TRUE(got) << got.error().What();
  const json& a = got->contains("b") ? (*got)["b"]["a"] : (*got)["a"];
  // int64 and uint64 are alike: JSON reads 1 as unsigned.
  EXPECT_EQ(a.is_number_float(), c.want.is_number_float()) << a.dump();
  EXPECT_EQ(a.is_string(), c.want.is_string()) << a.dump();
  EXPECT_EQ(a.dump(), c.want.dump());
  auto text = Encode(c.format, *got);
  ASSERT_TRUE(text) << text.error().What();
  auto back = Decode(c.format, *text, "written");
  ASSERT_TRUE(back) << back.error().What() << "\n" << *text;
  EXPECT_EQ(*back, *got) << *text;
}

// Whole numbers at and beyond the 64-bit ranges: kept exact as int64 or uint64 (YAML hex and
// octal too), or refused with the key named, never turned into another number. TOML holds
// int64 only and refuses more; the text-only formats keep the text.
TEST(FormatTest, LargeIntegersKeepTheirValueOrAreRefused) {
  const NumberCase cases[] = {
      {Format::kJson, R"({"a": 9223372036854775807})", INT64_MAX, nullptr},
      {Format::kJson, R"({"a": 12345678901234567890})", 12345678901234567890ull, nullptr},
      {Format::kJson, R"({"a": 18446744073709551615})", UINT64_MAX, nullptr},
      {Format::kJson, R"({"a": -9223372036854775808})", INT64_MIN, nullptr},
      {Format::kJson, "{\"x\": [1, 2],\n \"b\": {\"a\": [0, 18446744073709551616]}}", nullptr,
       "2: key \"b.a[1]\": integer 18446744073709551616 does not fit in 64 bits"},
      {Format::kJson, R"({"a": [[0], {"c": 1}, {"c": -9223372036854775809}]})", nullptr,
       "1: key \"a[2].c\": integer -9223372036854775809 does not fit in 64 bits"},
      {Format::kJson, R"({"a": -9223372036854775809})", nullptr,
       "1: key \"a\": integer -9223372036854775809 does not fit in 64 bits"},
      {Format::kJson, R"({"a": 1.5e19})", 1.5e19, nullptr},
      {Format::kYaml, "a: 9223372036854775807\n", INT64_MAX, nullptr},
      {Format::kYaml, "a: 12345678901234567890\n", 12345678901234567890ull, nullptr},
      {Format::kYaml, "a: 0xffffffffffffffff\n", UINT64_MAX, nullptr},
      {Format::kYaml, "a: 0o1777777777777777777777\n", UINT64_MAX, nullptr},
      {Format::kYaml, "a: 0x8000000000000000\n", 9223372036854775808ull, nullptr},
      {Format::kYaml, "a: -9223372036854775808\n", INT64_MIN, nullptr},
      {Format::kYaml, "a: +42\n", 42, nullptr},
      {Format::kYaml, "x: 1\nb:\n  a: [0, 18446744073709551616]\n", nullptr,
       "3: key \"b.a[1]\": integer 18446744073709551616 does not fit in 64 bits"},
      {Format::kYaml, "a: 0x10000000000000000\n", nullptr,
       "1: key \"a\": integer 0x10000000000000000 does not fit in 64 bits"},
      {Format::kYaml, "a: -9223372036854775809\n", nullptr,
       "1: key \"a\": integer -9223372036854775809 does not fit in 64 bits"},
      {Format::kYaml, "a: 1.5e19\n", 1.5e19, nullptr},
      {Format::kYaml, "a: \"18446744073709551616\"\n", "18446744073709551616", nullptr},
      {Format::kHcl, "a = 9223372036854775807\n", INT64_MAX, nullptr},
      {Format::kHcl, "a = 12345678901234567890\n", 12345678901234567890ull, nullptr},
      {Format::kHcl, "a = -9223372036854775808\n", INT64_MIN, nullptr},
      {Format::kHcl, "x = 1\nb {\n  a = [0, 18446744073709551616]\n}\n", nullptr,
       "3: key \"b.a[1]\": integer 18446744073709551616 does not fit in 64 bits"},
      {Format::kHcl, "a = { c = -9223372036854775809 }\n", nullptr,
       "1: key \"a.c\": integer -9223372036854775809 does not fit in 64 bits"},
      {Format::kHcl, "a = 1.5e19\n", 1.5e19, nullptr},
      {Format::kToml, "a = 9223372036854775807\n", INT64_MAX, nullptr},
      {Format::kToml, "a = -9223372036854775808\n", INT64_MIN, nullptr},
      {Format::kToml, "a = 12345678901234567890\n", nullptr, "1: "},
      {Format::kToml, "a = 0xffffffffffffffff\n", nullptr, "1: "},
      {Format::kProperties, "a = 18446744073709551616\n", "18446744073709551616", nullptr},
      {Format::kDotenv, "A=0xffffffffffffffff\n", "0xffffffffffffffff", nullptr},
      {Format::kIni, "a = 12345678901234567890\n", "12345678901234567890", nullptr},
  };
  for (const auto& c : cases) ExpectNumber(c);
}

// Floats at the ends of the double range, with one rule in every reader: below the smallest
// subnormal a number reads as the nearest double (zero), subnormals as themselves, and a
// well-formed number beyond the largest double is refused naming its key and line.
TEST(FormatTest, FloatsAtTheEndsOfTheRange) {
  const double sub = std::numeric_limits<double>::denorm_min();
  const NumberCase cases[] = {
      {Format::kJson, R"({"a": 5e-324})", sub, nullptr},
      {Format::kJson, R"({"a": 2.2250738585072009e-308})", 2.2250738585072009e-308, nullptr},
      {Format::kJson, R"({"a": 1e-400})", 0.0, nullptr},
      {Format::kJson, R"({"a": -1e-400})", -0.0, nullptr},
      {Format::kJson, "{\"x\": 1,\n \"b\": {\"a\": [0, 1e400]}}", nullptr,
       "2: key \"b.a[1]\": number 1e400 does not fit in a double"},
      {Format::kJson, "{\"a\":\n -1.5e309}", nullptr, "2: key \"a\": number -1.5e309 does not fit"},
      // A whole number too long for a double is still a whole number beyond 64 bits.
      {Format::kJson, fmt::format(R"({{"a": 1{}}})", std::string(400, '0')), nullptr,
       "1: key \"a\": integer 1000"},
      {Format::kYaml, "a: 5e-324\n", sub, nullptr},
      {Format::kYaml, "a: 5.0e-324\n", sub, nullptr},
      {Format::kYaml, "a: 1e-400\n", 0.0, nullptr},
      {Format::kYaml, "a: -1e-400\n", -0.0, nullptr},
      {Format::kYaml, "x: 1\nb:\n  a: [0, 1e400]\n", nullptr,
       "3: key \"b.a[1]\": number 1e400 does not fit in a double"},
      {Format::kYaml, "a: -1e400\n", nullptr,
       "1: key \"a\": number -1e400 does not fit in a double"},
      {Format::kYaml, "a: \"1e400\"\n", "1e400", nullptr},  // a text
      {Format::kToml, "a = 5e-324\n", sub, nullptr},
      {Format::kToml, "a = 1e-400\n", 0.0, nullptr},
      {Format::kToml, "x = 1\n[b]\na = [0.5,\n  1e400]\n", nullptr,
       "4: key \"b.a[1]\": number 1e400 does not fit in a double"},
      {Format::kToml, "\"\xC3\xA9\" = 1\nb = { a = -1_0e400, c = 2e999 }\n", nullptr,
       "2: key \"b.a\": number -1_0e400 does not fit in a double"},
      {Format::kHcl, "a = 5e-324\n", sub, nullptr},
      {Format::kHcl, "a = 1e-400\n", 0.0, nullptr},
      {Format::kHcl, "a = -1e-400\n", -0.0, nullptr},
      {Format::kHcl, "x = 1\nb {\n  a = [0, 1e400]\n}\n", nullptr,
       "3: key \"b.a[1]\": number 1e400 does not fit in a double"},
      {Format::kHcl, "a = 1e4x\n", nullptr, "1: malformed number \"1e4x\""},
  };
  for (const auto& c : cases) ExpectNumber(c);
}

// Infinities and NaN: kept by the formats that have them, refused with the key named by the
// two that have none, written as their text by the text-only formats.
TEST(FormatTest, InfinitiesKeptWhereTheFormatCanElseRefused) {
  const json settings = {
      {"a", {{"b", json::array({1.0, -INFINITY})}}}, {"n", NAN}, {"p", INFINITY}};
  for (Format f : {Format::kYaml, Format::kToml}) {
    SCOPED_TRACE(static_cast<int>(f));
    auto text = Encode(f, settings);
    ASSERT_TRUE(text) << text.error().What();
    auto back = Decode(f, *text, "written");
    ASSERT_TRUE(back) << back.error().What() << "\n" << *text;
    EXPECT_EQ((*back)["a"]["b"][1], -INFINITY);
    EXPECT_EQ((*back)["p"], INFINITY);
    EXPECT_TRUE(std::isnan((*back)["n"].get<double>())) << *text;
  }
  struct Case {
    Format format;
    json settings;
    const char* error;
  } refused[] = {
      {Format::kJson, settings, "key \"a.b[1]\" holds -inf, which json cannot carry"},
      {Format::kHcl, settings, "key \"a.b[1]\" holds -inf, which hcl cannot carry"},
      {Format::kJson, {{"n", NAN}}, "key \"n\" holds nan, which json cannot carry"},
      {Format::kHcl, {{"x", {{"p", INFINITY}}}}, "key \"x.p\" holds inf, which hcl cannot carry"},
  };
  for (const auto& c : refused) {
    auto text = Encode(c.format, c.settings);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().What(), c.error);
  }
  for (Format f : {Format::kProperties, Format::kDotenv, Format::kIni}) {
    auto text = Encode(f, {{"p", INFINITY}});
    ASSERT_TRUE(text);
    auto back = Decode(f, *text, "written");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, json({{"p", "+Inf"}})) << *text;
  }
}

// Settings that exercise quoting: texts that look like other types, separators, comment
// characters, non-ASCII, empty values.
json TrickySettings() {
  return {
      {"config", ""},
      {"requeue", "5m0s"},
      {"dry", {{"run", false}}},
      {"log", {{"level", "warning"}, {"file", {{"path", "/var/log/x y.log"}}}}},
      {"metrics-address", ":8080"},
      {"n", 42},
      {"neg", -7},
      {"f", 2.5},
      {"t-true", "true"},
      {"t-num", "0123"},
      {"t-hash", "a # b"},
      {"t-quote", "say \"hi\" 'x'"},
      {"t-back", "c:\\dir\\"},
      {"t-eq", "a=b: c"},
      {"t-space", " padded "},
      {"t-utf8", "\xC2\xB5s and \xE2\x82\xAC"},
      {"t-dollar", "${HOME} %{x}"},
      {"t-yes", "yes"},
      {"list", json::array({"a", "b"})},
  };
}

// What a text-only format reads back: every leaf as text, lists joined by ",".
json Stringified(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Stringified(it.value());
    return out;
  }
  if (v.is_array()) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + ToString(v[i]);
    return s;
  }
  return ToString(v);
}

// Flattens nested objects to keys joined by "-", the way text-only formats store them.
void FlatInto(const json& v, const std::string& prefix, json& out) {
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string k = prefix.empty() ? it.key() : prefix + "-" + it.key();
    if (it->is_object()) {
      FlatInto(*it, k, out);
    } else {
      out[k] = *it;
    }
  }
}

json Flat(const json& v) {
  json out = json::object();
  FlatInto(v, "", out);
  return out;
}

TEST(FormatTest, WritersReadBack) {
  struct Case {
    Format format;
    bool typed;
  } cases[] = {
      {Format::kJson, true}, {Format::kToml, true},        {Format::kYaml, true},
      {Format::kHcl, true},  {Format::kProperties, false}, {Format::kDotenv, false},
      {Format::kIni, false},
  };
  json settings = TrickySettings();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    auto text = Encode(c.format, settings);
    ASSERT_TRUE(text) << text.error().What();
    auto back = Decode(c.format, *text, "written");
    ASSERT_TRUE(back) << back.error().What() << "\n" << *text;
    if (c.typed) {
      EXPECT_EQ(*back, settings) << *text;
    } else {
      EXPECT_EQ(Flat(*back), Flat(Stringified(settings))) << *text;
    }
  }
}

TEST(FormatTest, LineBreaksInValues) {
  json settings = {{"a", "line1\nline2\r\n\ttab"}, {"b", {{"c", "x\ny"}}}};
  for (Format f : {Format::kJson, Format::kToml, Format::kYaml, Format::kHcl, Format::kProperties,
                   Format::kDotenv}) {
    auto text = Encode(f, settings);
    ASSERT_TRUE(text);
    auto back = Decode(f, *text, "written");
    ASSERT_TRUE(back) << back.error().What() << "\n" << *text;
    EXPECT_EQ(Flat(*back), Flat(settings)) << *text;
  }
  // ini has no way to carry a line break: an error rather than a changed value.
  auto ini = Encode(Format::kIni, settings);
  ASSERT_FALSE(ini);
  EXPECT_NE(ini.error().What().find("line break"), std::string::npos);
}

TEST(FormatTest, UnusualKeysReadBack) {
  // Quotes, tabs and line breaks in keys: the TOML writer once wrote such keys bare.
  json settings = {{"a b", "1"},
                   {"true", {{"x", "1"}}},
                   {"1st", "3"},
                   {"k:=#!", "4"},
                   {"\xC3\xBCml", "5"},
                   {"it's", "6"},
                   {"a\tb", {{"c'd", "7"}}},
                   {"new\nline", "8"},
                   {"q\"\\", "9"},
                   {"del\x7F", "10"}};
  for (Format f :
       {Format::kJson, Format::kToml, Format::kYaml, Format::kHcl, Format::kProperties}) {
    auto text = Encode(f, settings);
    ASSERT_TRUE(text);
    auto back = Decode(f, *text, "written");
    ASSERT_TRUE(back) << back.error().What() << "\n" << *text;
    EXPECT_EQ(Flat(*back), Flat(settings)) << *text;
  }
}

// Readers take at most 1024 characters of a key in the short form; longer keys, and keys
// whose escapes make them longer, still read back.
TEST(FormatTest, LongKeysReadBack) {
  const json settings = {{std::string(2000, 'k'), "1"},
                         {std::string(300, '\v') + ":" + std::string(300, '\x01'), "2"},
                         {"short", {{std::string(1500, 'n'), "3"}}}};
  for (Format f : {Format::kJson, Format::kToml, Format::kYaml, Format::kHcl, Format::kProperties,
                   Format::kIni}) {
    SCOPED_TRACE(static_cast<int>(f));
    auto text = Encode(f, settings);
    if (!text) continue;  // a key a format cannot carry is refused, never changed
    auto back = Decode(f, *text, "written");
    ASSERT_TRUE(back) << back.error().What();
    EXPECT_EQ(Flat(*back), Flat(settings));
  }
}

TEST(FormatTest, UnwritableKeysAreErrors) {
  struct Case {
    Format format;
    json settings;
    std::string error;
  } cases[] = {
      {Format::kDotenv, {{"a b", 1}}, "key \"a b\" cannot be written as a dotenv name"},
      {Format::kIni, {{"a", {{"k=v", 1}}}}, "key \"a-k=v\" cannot be written as an ini entry"},
      {Format::kIni, {{" a", {{"k", 1}}}}, "key \" a\" cannot be written as an ini section"},
      // The reader lower-cases keys: such a key would come back as another one.
      {Format::kIni, {{"Level", "x"}}, "key \"Level\" has upper-case letters"},
      {Format::kIni, {{"log", {{"Level", "x"}}}}, "key \"log-Level\" has upper-case letters"},
      {Format::kIni, {{"Log", {{"level", "x"}}}}, "key \"Log\" has upper-case letters"},
      {Format::kIni, {{"log", {{"file", {{"Path", "x"}}}}}}, "key \"log-file-Path\" has upper"},
      // Only escaped in YAML, which the emitter does not do: it would write U+FFFD.
      {Format::kYaml,
       {{"a", {{"b", json::array({"x", "y\xEF\xBF\xBF"})}}}},
       "key \"a.b[1]\" holds U+FFFE or U+FFFF"},
      {Format::kYaml, {{"k\xEF\xBF\xBE", 1}}, "key \"k\xEF\xBF\xBE\" holds U+FFFE or U+FFFF"},
      {Format::kJson, json::array(), "settings to encode must be an object"},
  };
  for (const auto& c : cases) {
    auto text = Encode(c.format, c.settings);
    ASSERT_FALSE(text) << c.settings.dump() << " gave " << *text;
    EXPECT_EQ(text.error().What().rfind(c.error, 0), 0u) << text.error().What();
  }
}

// An ini file read and written again reads the same: plain entries stay before the first
// section, whatever their names hold, and a section keeps its entries.
TEST(FormatTest, IniWrittenAsRead) {
  const std::string text =
      "top-a = 1\nb = \" x \"\n[x]\nk-j = 2\n[x-y]\nz = 3\n[empty]\n[deep]\nq = 4\n";
  auto read = Decode(Format::kIni, text, "f");
  ASSERT_TRUE(read) << read.error().What();
  auto written = Encode(Format::kIni, *read);
  ASSERT_TRUE(written) << written.error().What();
  auto again = Decode(Format::kIni, *written, "written");
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(*again, *read) << *written;
  EXPECT_EQ(*again, json({{"top-a", "1"},
                          {"b", " x "},
                          {"x", {{"k-j", "2"}}},
                          {"x-y", {{"z", "3"}}},
                          {"empty", json::object()},
                          {"deep", {{"q", "4"}}}}));
  // Deeper nesting, as other formats hold it, goes into the entry names of its section.
  auto nested = Encode(Format::kIni, {{"log", {{"file", {{"path", "/x"}}}, {"level", "info"}}}});
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, "[log]\nfile-path = /x\nlevel = info\n");
}

// A first key that starts with U+FEFF is not taken for a byte order mark when read back.
TEST(FormatTest, LeadingByteOrderMarkCharacterInAKeyReadsBack) {
  const json settings = {{"\xEF\xBB\xBFk", "v"}, {"z", "1"}};
  for (Format f : {Format::kJson, Format::kToml, Format::kYaml, Format::kHcl, Format::kProperties,
                   Format::kIni}) {
    SCOPED_TRACE(static_cast<int>(f));
    auto text = Encode(f, settings);
    ASSERT_TRUE(text) << text.error().What();
    auto back = Decode(f, *text, "written");
    ASSERT_TRUE(back) << back.error().What() << "\n" << *text;
    EXPECT_EQ(*back, settings) << *text;
  }
}

// Every writer puts U+FFFD where a key or text is not valid UTF-8 (readers pass such bytes
// through), one for each bad byte, so what it writes is valid UTF-8 and reads back as
// written.
TEST(FormatTest, InvalidUtf8IsWrittenAsReplacementCharacter) {
  const json settings = {{"k\xFF"
                          "ey",
                          "v\xE2\x82"},
                         {"n\xC3", {{"s", "x\xED\xA0\x80y"}}}};
  const std::string r = "\xEF\xBF\xBD";
  const json want = {{"k" + r + "ey", "v" + r + r}, {"n" + r, {{"s", "x" + r + r + r + "y"}}}};
  for (Format f : {Format::kJson, Format::kToml, Format::kYaml, Format::kHcl, Format::kProperties,
                   Format::kDotenv, Format::kIni}) {
    SCOPED_TRACE(static_cast<int>(f));
    auto text = Encode(f, settings);
    ASSERT_TRUE(text) << text.error().What();
    EXPECT_EQ(internal::ValidUtf8(*text), *text) << *text;
    auto back = Decode(f, *text, "written");
    ASSERT_TRUE(back) << back.error().What() << "\n" << *text;
    EXPECT_EQ(Flat(*back), Flat(want)) << *text;
  }
}

// Independent readers of our output: PyYAML (YAML 1.1), tomllib and json from the system
// Python.
class PythonOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0 ||
        std::system("/usr/bin/python3 -c 'import yaml, tomllib' 2>/dev/null") != 0) {
      GTEST_SKIP() << "no system python with yaml and tomllib";
    }
  }

  // Runs `loader` (a Python expression of `data`, the file's bytes) and returns its JSON.
  json Load(const std::string& text, const std::string& loader) {
    char path[] = "/tmp/trelvix-config-oracle-XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    std::string cmd =
        "/usr/bin/python3 -c 'import sys, json, re, yaml, tomllib; "
        "data = open(sys.argv[1], \"rb\").read(); "
        "print(json.dumps(" +
        loader + "))' " + path;
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      std::array<char, 4096> buf;
      size_t n;
      while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
      ::pclose(p);
    }
    ::unlink(path);
    return json::parse(out, nullptr, false);
  }
};

// Our replacement of ill-formed UTF-8 against Python's decoder, one U+FFFD for each byte it
// cannot decode (as Go and the JSON side do; Python's own "replace" takes a maximal
// ill-formed run as one): listed cases and random byte strings.
TEST_F(PythonOracle, ReplacesEachBadByteAsGoDoes) {
  std::vector<std::string> inputs = {
      "plain",        "\xFF",         "a\xC3",        "\xC3\x28",         "\xE2\x82",
      "\xE2\x82\xAC", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF0\x90\x80",     "\xF4\x90\x80\x80",
      "\xF5\x80",     "\xC0\xAF",     "\x80\x80x",    "\xF0\x9F\x98\x80", "\xEF\xBF\xBD",
  };
  std::mt19937 rng(31);
  for (int n = 0; n < 2000; n++) {
    std::string s(rng() % 8, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 2 ? 0x80 + rng() % 0x80 : rng() % 0x100);
    inputs.push_back(s);
  }
  json texts = json::array();
  json ours = json::array();
  for (const std::string& in : inputs) {
    std::string hex;
    for (unsigned char c : in) hex += fmt::format("{:02x}", c);
    texts.push_back(hex);
    ours.push_back(internal::ValidUtf8(in));
  }
  json got = Load(texts.dump(),
                  "[re.sub(\"[\\udc80-\\udcff]\", \"\\ufffd\", "
                  "bytes.fromhex(h).decode(\"utf-8\", \"surrogateescape\")) "
                  "for h in json.loads(data)]");
  ASSERT_TRUE(got.is_array()) << got.dump();
  ASSERT_EQ(got.size(), ours.size());
  for (size_t i = 0; i < ours.size(); i++) EXPECT_EQ(got[i], ours[i]) << texts[i];
}

// PyYAML reads what we write for keys and texts that were not valid UTF-8.
TEST_F(PythonOracle, ReadsInvalidUtf8KeysAsReplacementCharacters) {
  const json settings = {{"a\xFF"
                          "b",
                          "v\xC3"},
                         {"n", {{"\xE2\x82", "1"}}}};
  auto yaml = Encode(Format::kYaml, settings);
  ASSERT_TRUE(yaml);
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(Load(*yaml, "yaml.safe_load(data)"),
            json({{"a" + r + "b", "v" + r}, {"n", {{r + r, "1"}}}}))
      << *yaml;
}

// Texts with control characters or line breaks beyond ASCII are quoted, so neither reader
// takes them for line breaks.
TEST_F(PythonOracle, ReadsYamlTextsWithBreaks) {
  const json settings = {{"cr", "a\r\r"},
                         {"crlf", "x\r\n"},
                         {"tab", "\tt\t"},
                         {"nel",
                          "a\xC2\x85"
                          "b"},
                         {"ls", "a\xE2\x80\xA8"},
                         {"bom", "\xEF\xBB\xBFz"},
                         {"k\r", "1"},
                         {"del", "\x7F\xC2\xB5"},
                         {"ps\xE2\x80\xA9", "\xC2\xB5"},
                         {"after", "\xC2\xB5"}};
  auto yaml = Encode(Format::kYaml, settings);
  ASSERT_TRUE(yaml);
  auto back = Decode(Format::kYaml, *yaml, "written");
  ASSERT_TRUE(back) << back.error().What();
  EXPECT_EQ(*back, settings) << *yaml;
  EXPECT_EQ(Load(*yaml, "yaml.safe_load(data)"), settings) << *yaml;
}

// Subnormals, infinities, NaN and keys that begin with the delimiter, as the store writes
// them, read by PyYAML, tomllib and json (floats compared by their repr).
TEST_F(PythonOracle, ReadsEdgeFloatsAndDashKeys) {
  Store store;
  ASSERT_TRUE(store.ReadConfig(
      "sub: 5e-324\nneg0: -0.0\n\"-a-b\": 1.5e300\ntiny: 1e-400\ninf: .inf\nninf: -.inf\n"
      "nan: .nan\n",
      Format::kYaml));
  const json settings = store.AllSettings();
  const json want = {{"sub", "5e-324"}, {"neg0", "-0.0"}, {"-a", {{"b", "1.5e+300"}}},
                     {"tiny", "0.0"},   {"inf", "inf"},   {"ninf", "-inf"},
                     {"nan", "nan"}};
  auto norm = [](const std::string& loaded) {
    return "(lambda f: f(f, " + loaded +
           "))(lambda f, v: {k: f(f, x) for k, x in v.items()} "
           "if isinstance(v, dict) else repr(v))";
  };
  auto yaml = Encode(Format::kYaml, settings);
  ASSERT_TRUE(yaml);
  EXPECT_EQ(Load(*yaml, norm("yaml.safe_load(data)")), want) << *yaml;
  auto toml = Encode(Format::kToml, settings);
  ASSERT_TRUE(toml);
  EXPECT_EQ(Load(*toml, norm("tomllib.loads(data.decode())")), want) << *toml;
  json finite = settings;
  for (const char* k : {"inf", "ninf", "nan"}) finite.erase(k);
  auto js = Encode(Format::kJson, finite);
  ASSERT_TRUE(js);
  json want_finite = want;
  for (const char* k : {"inf", "ninf", "nan"}) want_finite.erase(k);
  EXPECT_EQ(Load(*js, norm("json.loads(data)")), want_finite) << *js;
}

TEST_F(PythonOracle, ReadsLongYamlKeys) {
  const json settings = {{std::string(1500, 'k'), "1"}, {std::string(300, '\v'), {{"a", 2}}}};
  auto yaml = Encode(Format::kYaml, settings);
  ASSERT_TRUE(yaml);
  EXPECT_EQ(Load(*yaml, "yaml.safe_load(data)"), settings);
}

TEST_F(PythonOracle, ReadsOurFilesAsWeDo) {
  json settings = TrickySettings();
  settings["multi"] = "a\nb";
  settings["nested"] = {{"deep", {{"er", json::array({1, 2.5, true, nullptr})}}}};
  settings.erase("t-dollar");
  settings["key's\tname"] = {{"new\nline", "x"}, {"q\"\x7F", 1}};
  settings["big"] = {18446744073709551615ull, INT64_MIN};
  auto yaml = Encode(Format::kYaml, settings);
  ASSERT_TRUE(yaml);
  EXPECT_EQ(Load(*yaml, "yaml.safe_load(data)"), settings) << *yaml;

  json toml_settings = settings;
  toml_settings["nested"]["deep"]["er"] = json::array({1, 2});  // TOML has no null
  toml_settings["big"] = {INT64_MIN};                           // nor integers beyond int64
  auto toml = Encode(Format::kToml, toml_settings);
  ASSERT_TRUE(toml);
  EXPECT_EQ(Load(*toml, "tomllib.loads(data.decode())"), toml_settings) << *toml;

  auto js = Encode(Format::kJson, settings);
  ASSERT_TRUE(js);
  EXPECT_EQ(Load(*js, "json.loads(data)"), settings);
}

}  // namespace
}  // namespace trelvix::config
