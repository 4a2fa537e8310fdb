/*
 * Pins the exact output of the JSON and YAML conversion helpers, including their error texts.
 */
#include <gtest/gtest.h>

#include "platform/base/nlohmann_json.h"
#include "utils/conv.h"

namespace trelvix::utils {
namespace {

TEST(RawMessageToIntf, InvalidAndEmptyGiveNull) {
  EXPECT_EQ(RawMessageToIntf("{\"a\": [1, true]}"), nlohmann::json::parse("{\"a\": [1, true]}"));
  EXPECT_EQ(RawMessageToIntf("\"x\""), "x");
  EXPECT_TRUE(RawMessageToIntf("").is_null());
  // Malformed input gives the same null as empty input or a literal null, so a caller cannot tell
  // these cases apart by the result.
  EXPECT_TRUE(RawMessageToIntf("{not json").is_null());
  EXPECT_TRUE(RawMessageToIntf("null").is_null());
}

TEST(JSONToYAML, ObjectsAndListsOnly) {
  // Keys come out sorted, nesting indents by four spaces, and 1000000 is written in exponent form.
  EXPECT_EQ(*JSONToYAML("{\"b\":1,\"a\":{\"x\":1000000}}"), "a:\n    x: 1e+06\nb: 1\n");
  // The string "2" keeps its quotes, because without them YAML would read it back as a number.
  EXPECT_EQ(*JSONToYAML("[1,\"2\"]"), "- 1\n- \"2\"\n");
  auto r = JSONToYAML("\"text\"");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "json: cannot unmarshal string into Go value of type []interface {}");
  auto bad = JSONToYAML("{\"a\":1,}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().What().starts_with("yaml: invalid JSON document: "))
      << bad.error().What();
  auto scalar = K8sYAMLMarshal(nlohmann::json(3));
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().What(),
            "json: cannot unmarshal number into Go value of type []interface {}");
  // Digits in keys compare as numbers: n9 precedes n10, where plain text order would reverse them.
  EXPECT_EQ(*K8sYAMLMarshal(nlohmann::json::parse(R"({"n10":[],"n9":{}})")), "n9: {}\nn10: []\n");
}

}  // namespace
}  // namespace trelvix::utils
