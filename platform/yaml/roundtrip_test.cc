// Round trips through real readers: PyYAML (YAML 1.1) and yaml-cpp must read back exactly
// the strings and values we emit.

#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "platform/base/nlohmann_json.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/value.h"

namespace trelvix::yaml {
namespace {

using nlohmann::json;

// Pieces that stress the quoting rules; random strings are glued from them.
const char* const kPieces[] = {
    "a",          "Z",    "0",     "1",    "12",   "1e3",  ".",   "-",    "+",    ":",
    ": ",         " #",   "#",     " ",    "  ",   "\t",   "\n",  "\n\n", "'",    "\"",
    "\\",         "y",    "n",     "yes",  "No",   "ON",   "off", "true", "null", "~",
    "2001-12-14", "1:20", "0x1F",  "0o17", ".inf", "NaN",  "[",   "]",    "{",    "}",
    ",",          "&",    "*",     "!",    "|",    ">",    "%",   "@",    "`",    "?",
    "---",        "...",  "é",     "日本", "\x01", "\x1b", "\r",  "=",    "<<",   "_",
    "0b101",      "-0",   "1_000", "3.14", "-.5",  "/",    "x.y", "a-b",
};

// The loop includes 0, so one to five pieces are joined and the result is never empty.
std::string RandomString(std::mt19937& rng) {
  std::uniform_int_distribution<int> len(0, 4);
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::string s;
  for (int i = len(rng); i >= 0; --i) s += kPieces[pick(rng)];
  return s;
}

// Runs PyYAML on the text and returns what it read, as JSON.
json ReadWithPyYAML(const std::string& text) {
  // mkstemp writes the unique name into this array, so it cannot be a pointer to a literal. The
  // output path is derived from the same name.
  char in_path[] = "/tmp/yamlrtXXXXXX";
  int fd = mkstemp(in_path);
  EXPECT_GE(fd, 0);
  ::write(fd, text.data(), text.size());
  ::close(fd);
  const std::string out_path = std::string(in_path) + ".json";
  // PyYAML turns an unquoted 2001-12-14 into a date, which json.dump cannot write. Such a quoting
  // mistake therefore shows up as a failing script, not as a wrong string.
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys,yaml,json; json.dump(yaml.safe_load(open(sys.argv[1], "
      "encoding=\"utf-8\")), open(sys.argv[2], \"w\"))' " +
      std::string(in_path) + " " + out_path;
  const int rc = std::system(cmd.c_str());
  std::remove(in_path);
  EXPECT_EQ(rc, 0) << text;
  std::ifstream f(out_path);
  // After a failed run the result is null, which the callers' is_object() assertion then stops on.
  json got = rc == 0 ? json::parse(f) : json();
  std::remove(out_path.c_str());
  return got;
}

TEST(YamlRoundTrip, PyYAMLReadsBackEveryString) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(20261215);
  json doc = json::object();
  for (int i = 0; i < 3000; ++i) doc["k" + std::to_string(i)] = RandomString(rng);
  // Strings as keys too.
  for (int i = 0; i < 500; ++i) doc[RandomString(rng)] = i;
  const std::string text = Emit(doc);
  const json back = ReadWithPyYAML(text);
  ASSERT_TRUE(back.is_object());
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // This has to come before the lookup below: `back` is const, and operator[] on a const object
    // requires the key to exist.
    ASSERT_TRUE(back.contains(it.key())) << "key lost: " << json(it.key()).dump();
    // The integer entries are there for their keys, so the assertion above is their whole check.
    if (it->is_string()) {
      EXPECT_EQ(back[it.key()], *it) << "value " << it->dump();
    }
  }
}

// Gives the text of a scalar without regard to the type it might resolve to. The yaml-cpp tests
// thus check escaping and structure, while strings mistaken for numbers or booleans are left to
// the PyYAML test.
std::string YamlCppScalar(const YAML::Node& n) { return n.as<std::string>(); }

TEST(YamlRoundTrip, YamlCppReadsBackEveryString) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const std::string s = RandomString(rng);
    const std::string text = Emit(json{{"k", s}});
    YAML::Node n;
    try {
      n = YAML::Load(text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "yaml-cpp failed on " << json(s).dump() << ": " << e.what() << "\n" << text;
      // Moves on after a parse failure, so one run reports every string that fails.
      continue;
    }
    EXPECT_EQ(YamlCppScalar(n["k"]), s) << json(s).dump() << "\n" << text;
  }
}

// Random generic values: nested maps, lists, numbers, booleans and null.
json RandomValue(std::mt19937& rng, int depth) {
  // Below depth 3 just the five leaf kinds are drawn, which ends the recursion: containers occur
  // at depths 0 to 3, their deepest children at 4.
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 4 : 6);
  switch (kind(rng)) {
    case 0:
      return nullptr;
    case 1:
      return std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    case 2:
      return std::uniform_real_distribution<double>(-1e7, 1e7)(rng);
    case 3:
      // The range reaches past 1000000, so both plain and exponent notation get exercised.
      return static_cast<double>(std::uniform_int_distribution<int>(-100000, 2000000)(rng));
    case 4:
      return RandomString(rng);
    case 5: {
      json a = json::array();
      for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i)
        a.push_back(RandomValue(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      // The count is drawn once and may be 0, which yields empty collections. Repeated random keys
      // overwrite each other, so an object can end up smaller than the count.
      for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i > 0; --i)
        o[RandomString(rng)] = RandomValue(rng, depth + 1);
      return o;
    }
  }
}

TEST(YamlRoundTrip, PyYAMLReadsBackGenericValues) {
  std::mt19937 rng(99);
  json doc = json::object();
  for (int i = 0; i < 400; ++i) doc["v" + std::to_string(i)] = RandomValue(rng, 0);
  const json back = ReadWithPyYAML(Emit(doc));
  ASSERT_TRUE(back.is_object());
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // Numbers come back as ints or floats; compare them as doubles.
    std::function<bool(const json&, const json&)> same = [&](const json& a, const json& b) {
      // Must precede the type comparison: 22.0 is written as "22" and comes back as an integer,
      // which is a different json type.
      if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
      if (a.type() != b.type()) return false;
      if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
          if (!same(a[i], b[i])) return false;
        return true;
      }
      if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // With equal sizes, finding each key of `a` in `b` proves the key sets equal. contains()
        // runs first to guard the const lookup after it.
        for (auto x = a.begin(); x != a.end(); ++x)
          if (!b.contains(x.key()) || !same(*x, b[x.key()])) return false;
        return true;
      }
      return a == b;
    };
    EXPECT_TRUE(same(*it, back[it.key()])) << it->dump() << " vs " << back[it.key()].dump();
  }
}

// The document path reads our JSON text into the light value; any value must render the
// same whether it comes from JSON text or from an nlohmann value.
TEST(YamlRoundTrip, JSONTextAndGenericValueRenderAlike) {
  std::mt19937 rng(4242);
  for (int i = 0; i < 3000; ++i) {
    const json v = RandomValue(rng, 0);
    // dump() throws on invalid UTF-8, which cannot arise here because each piece is complete UTF-8
    // by itself.
    const Result<Value> parsed = ParseJSON(v.dump());
    ASSERT_TRUE(parsed) << v.dump() << ": " << parsed.error().What();
    // The two sides reach Value by different routes, ParseJSON and FromNlohmann, so key order and
    // number conversion must agree between them.
    EXPECT_EQ(Emit(*parsed), Emit(v)) << v.dump();
  }
}

TEST(YamlRoundTrip, PropertyYamlCppReadsBackAnyPrintableString) {
  EXPECT_TRUE(rc::check("emitted strings read back", [](const std::string& s) {
    std::string clean;
    // Clearing the top bit maps 0xC3 to 0x43, the letter C. Control characters, including NUL,
    // pass through unchanged and so are tested too.
    for (unsigned char c : s) clean.push_back(static_cast<char>(c & 0x7F));  // keep it ASCII
    const YAML::Node n = YAML::Load(Emit(nlohmann::json{{"k", clean}}));
    RC_ASSERT(n["k"].as<std::string>() == clean);
  }));
}

}  // namespace
}  // namespace trelvix::yaml
