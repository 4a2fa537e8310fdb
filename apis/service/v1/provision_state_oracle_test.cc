// libprotobuf as an independent oracle for provision.proto and state.proto: it loads our
// registered descriptors and decodes our encodings with DynamicMessage.

#include <gtest/gtest.h>

#include "apis/service/v1/provision.pb.h"
#include "apis/service/v1/register.h"
#include "apis/service/v1/state.pb.h"
#include "platform/kube/core/register.h"
#include "platform/kube/meta/register.h"
#include "platform/proto/testing/oracle.h"

namespace trelvix::apis::service::v1 {
namespace {

namespace pb = google::protobuf;

// Checks the registered schemas of provision.proto and state.proto against libprotobuf, then fills
// records from JSON, encodes them and compares the bytes with libprotobuf's re-encoding of what it
// decoded. The Init calls come before the oracle is built, since it loads what has been
// registered. SetUp also keeps the file descriptor of state.proto, whose import list the
// descriptor test examines. Reencode is the common path of the encoding checks: bytes go in,
// libprotobuf parses them, and its deterministic bytes come out.
class ProvisionStateOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    kube::meta::v1::Init();
    kube::core::v1::Init();
    Init();
    oracle_ = std::make_unique<proto::testing::Oracle>();
    ASSERT_TRUE(oracle_->ok());
    state_ = oracle_->FileProto("state.proto");
  }

  // Decodes with libprotobuf, checks that every field was known, and returns libprotobuf's
  // deterministic encoding of what it read.
  std::string Reencode(const std::string& name, const std::vector<std::uint8_t>& b) {
    auto m = oracle_->Parse(name, b);
    // A failed parse gives an empty string, which cannot equal the non-empty encodings the tests
    // compare it with, so the failure shows up as a mismatch.
    return m ? proto::testing::Oracle::Deterministic(*m) : "";
  }

  std::unique_ptr<proto::testing::Oracle> oracle_;
  pb::FileDescriptorProto state_;
};

TEST_F(ProvisionStateOracle, DescriptorsDescribeTheSchemas) {
  // Indices count from zero within one file, so ProvisionList and StateList are both 0: each is
  // the first message of its own file.
  const std::pair<const char*, int> indices[] = {
      {"corvane.service.v1.ProvisionList", 0},     {"corvane.service.v1.ProvisionStatus", 3},
      {"corvane.service.v1.EndpointProvision", 6}, {"corvane.service.v1.RuntimeProvisionMeta", 10},
      {"corvane.service.v1.StateList", 0},         {"corvane.service.v1.StateMeta", 9},
  };
  for (const auto& [name, index] : indices) {
    const pb::Descriptor* d = oracle_->pool().FindMessageTypeByName(name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->index(), index) << name;
  }
  for (const char* entry : {"corvane.service.v1.ProvisionSpec.DependenciesEntry",
                            "corvane.service.v1.MetaDependencyProvision.DependenciesEntry",
                            "corvane.service.v1.ProvisionMeta.ExtensionsEntry",
                            "corvane.service.v1.ProvisionState.DependenciesEntry"}) {
    const pb::Descriptor* e = oracle_->pool().FindMessageTypeByName(entry);
    ASSERT_NE(e, nullptr) << entry;
    // Each map field has a nested entry message, and this flag is what sets it apart from an
    // ordinary repeated message.
    EXPECT_TRUE(e->options().map_entry()) << entry;
  }
  const pb::Descriptor* primary =
      oracle_->pool().FindMessageTypeByName("corvane.service.v1.PrimaryDependencyProvision");
  // Field 2 is a gap in the numbering. Reusing it for a new field would change what the decoder
  // does with input that carries it, which provision_test.cc expects to be skipped.
  EXPECT_EQ(primary->FindFieldByNumber(2), nullptr);
  EXPECT_EQ(primary->FindFieldByNumber(4)->name(), "actual");
  const pb::Descriptor* ps = oracle_->pool().FindMessageTypeByName("corvane.service.v1.ProvisionState");
  EXPECT_EQ(ps->FindFieldByName("state")->message_type()->full_name(),
            "corvane.service.v1.ProvisionStatus");
  EXPECT_EQ(ps->FindFieldByName("uid")->json_name(), "uid");
  EXPECT_EQ(oracle_->pool().FindMessageTypeByName("corvane.service.v1.ProvisionStatus")
                ->FindFieldByName("initComplete")
                ->type(),
            pb::FieldDescriptor::TYPE_BOOL);

  // The registered descriptor drops the option file's import: the metadata first, then the
  // service files state.proto imports, in order.
  ASSERT_EQ(state_.dependency_size(), 7);
  // The first import is left out here because its path is only matched by substring below. The
  // size check above is fatal, so begin() + 1 is valid.
  std::vector<std::string> tail(state_.dependency().begin() + 1, state_.dependency().end());
  EXPECT_EQ(tail, (std::vector<std::string>{"common.proto", "cluster.proto", "endpoint.proto",
                                            "instance.proto", "node.proto", "provision.proto"}));
  EXPECT_NE(state_.dependency(0).find("generated.proto"), std::string::npos)
      << state_.dependency(0);
}

TEST_F(ProvisionStateOracle, ReadsOurEncodings) {
  Provision p;
  ASSERT_TRUE(
      p.UnmarshalJSON(
           R"({"metadata":{"name":"p","namespace":"shop","labels":{"a":"1"}},)"
           R"("spec":{"actual":"s","labels":{"z":"","a":"b"},"flags":[{"key":"k","value":1}],)"
           R"("settings":{"x":[1]},"extensions":{"e":{"values":{"v":true}}},"limits":{"cpu":"250m"},)"
           R"("vendor":"v","name":"db","version":"1","clusters":[{"name":"c","nodes":[{"dnsName":"d",)"
           R"("minion":"m","limits":{}}],"endpoints":[{"name":"http"}]}],)"
           R"("dependencies":{"b":{"settings":{},"dependencies":{"c":{"settings":1}},"namespace":"n","actual":"x"}}},)"
           R"("status":{"phase":"ok","initComplete":true,"progress":"1/1"}})")
          .has_value());
  auto ours = *p.Marshal();
  // The label keys "z" and "a" are given out of order, so this also checks that both encoders sort
  // map keys the same way.
  EXPECT_EQ(Reencode("corvane.service.v1.Provision", ours), std::string(ours.begin(), ours.end()));

  State s;
  ASSERT_TRUE(
      s.UnmarshalJSON(
           R"({"metadata":{"name":"s"},"provision":{"name":"p","uid":"u","phase":"ok","initComplete":true,)"
           R"("instance":{"actual":"i","clusters":[{"name":"c","nodes":[{"actual":"n","ready":true,)"
           R"("ip":"1.2.3.4","ports":[{"name":"http","port":80}]}],"endpoints":[{"name":"e",)"
           R"("backends":[{"node":"n","ready":true}]}]}]},"dependencies":{"d":{"namespace":"x"}}},)"
           R"("status":{"reason":"r"}})")
          .has_value());
  // The state nests instance, clusters, nodes and backends, so the lengths of several levels of
  // embedded messages have to agree too.
  auto state_bytes = *s.Marshal();
  EXPECT_EQ(Reencode("corvane.service.v1.State", state_bytes),
            std::string(state_bytes.begin(), state_bytes.end()));

  // An absent map value is an entry with the key alone, which libprotobuf reads as a key
  // with an empty value.
  MetaDependencyProvision tree;
  tree.Dependencies["a"] = nullptr;
  // Our five bytes 12 03 0a 01 61 come back as seven, because libprotobuf writes the empty value
  // as 12 00 and the entry length grows from 3 to 5. The literal is split after \x01 since the
  // letter a would otherwise be read as a hex digit, and the length is passed because the last
  // byte is zero.
  EXPECT_EQ(Reencode("corvane.service.v1.MetaDependencyProvision", *tree.Marshal()),
            std::string("\x12\x05\x0a\x01"
                        "a\x12\x00",
                        7));
}

}  // namespace
}  // namespace trelvix::apis::service::v1
