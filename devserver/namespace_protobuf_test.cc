/*
 * Checks the protobuf reader against bodies built byte by byte, with no protobuf library involved.
 * Field makes one length-delimited field and is nested to form messages; Envelope wraps a payload
 * the way the reader expects it. One test compares a full conversion with its JSON, the other
 * feeds bodies that must fail.
 */
#include "devserver/namespace_protobuf.h"

#include <gtest/gtest.h>

#include <string>

namespace trelvix::devserver {
namespace {

std::string Field(int number, const std::string& bytes) {
  // The key fits one byte for field numbers up to 15: 14 gives (14 << 3) | 2 = 114.
  std::string out(1, static_cast<char>((number << 3) | 2));
  out += static_cast<char>(bytes.size());  // every test message is shorter than 128 bytes
  return out + bytes;
}

std::string Envelope(const std::string& kind, const std::string& raw) {
  std::string type_meta = Field(1, "v1") + Field(2, kind);
  return std::string("k8s\0", 4) + Field(1, type_meta) + Field(2, raw) + Field(3, "") +
         Field(4, "");
}

TEST(NamespaceProtobufTest, ReadsTheCreateFields) {
  // The empty generateName in field 2 must be missing from the expected JSON.
  std::string meta = Field(1, "team-a") + Field(2, "") +
                     Field(11, Field(1, "env") + Field(2, "dev")) +
                     Field(12, Field(1, "note") + Field(2, "x")) + Field(14, "example.test/hold");
  std::string ns = Field(1, meta) + Field(2, "") + Field(3, "");
  auto j = NamespaceFromProtobuf(Envelope("Namespace", ns));
  ASSERT_TRUE(j) << j.error().What();
  EXPECT_EQ(*j, nlohmann::json::parse(R"({"apiVersion":"v1","kind":"Namespace","metadata":{
      "name":"team-a","labels":{"env":"dev"},"annotations":{"note":"x"},
      "finalizers":["example.test/hold"]}})"));
}

TEST(NamespaceProtobufTest, RejectsOtherAndBrokenBodies) {
  std::string ns = Field(1, Field(1, "a"));
  std::string good = Envelope("Namespace", ns);
  // In turn: no magic, another kind, a cut payload and a length past the end. Dropping six bytes
  // takes the four of the empty fields 3 and 4 and two of the payload, whose length still says 5
  // with 3 left. In the last, 0x7f announces 127 bytes and none follow.
  for (const std::string& bad :
       {std::string("{}"), Envelope("Pod", ns), good.substr(0, good.size() - 6),
        std::string("k8s\0\x0a\x7f", 6)}) {
    EXPECT_FALSE(NamespaceFromProtobuf(bad));
  }
}

}  // namespace
}  // namespace trelvix::devserver
