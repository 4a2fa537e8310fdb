// libprotobuf reads our definition.proto descriptor and decodes our encodings.

#include <gtest/gtest.h>

#include "apis/service/v1/definition.pb.h"
#include "apis/service/v1/register.h"
#include "platform/kube/core/register.h"
#include "platform/kube/meta/register.h"
#include "platform/proto/testing/oracle.h"

namespace trelvix::apis::service::v1 {
namespace {

namespace pb = google::protobuf;
using proto::Box;
using proto::RawJSON;

// Gives each test its own Oracle, built after the metadata, core and service packages have run
// Init. The assertion in SetUp is fatal, so a test body does not run with an Oracle that failed to
// load.
class DefinitionOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kube::meta::v1::Init();
    kube::core::v1::Init();
    Init();
    oracle_ = std::make_unique<proto::testing::Oracle>();
    ASSERT_TRUE(oracle_->ok());
  }

  // Takes the message name without its package. The descriptor belongs to a libprotobuf pool, so
  // use it only while the fixture lives.
  const pb::Descriptor* Msg(const std::string& name) {
    return oracle_->Message("corvane.service.v1." + name);
  }

  // Held by pointer so that it can be created in SetUp after the Init calls, not when the fixture
  // is constructed.
  std::unique_ptr<proto::testing::Oracle> oracle_;
};

TEST_F(DefinitionOracleTest, DescriptorDescribesTheSchema) {
  const pb::FileDescriptor* f = oracle_->pool().FindFileByName("definition.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "corvane.service.v1");
  // The count together with the first and last names catches a message that was added, dropped or
  // moved at either end; index 17 is the last of 18.
  ASSERT_EQ(f->message_type_count(), 18);
  EXPECT_EQ(f->message_type(0)->name(), "DefinitionList");
  EXPECT_EQ(f->message_type(17)->name(), "NodePredefinition");
  const pb::Descriptor* spec = Msg("DefinitionSpec");
  EXPECT_EQ(spec->FindFieldByNumber(8)->name(), "onlyinclude");
  EXPECT_EQ(spec->FindFieldByNumber(8)->json_name(), "onlyinclude");
  EXPECT_TRUE(spec->FindFieldByName("dependencies")->is_map());
  const pb::Descriptor* meta = Msg("DefinitionMeta");
  ASSERT_EQ(meta->nested_type_count(), 3);
  // Nested entries follow field order here, labels first, not the alphabetical order in which they
  // are registered.
  EXPECT_EQ(meta->nested_type(0)->name(), "LabelsEntry");
  EXPECT_EQ(meta->nested_type(1)->name(), "AnnotationsEntry");
  EXPECT_EQ(meta->nested_type(2)->name(), "ExtensionsEntry");
  EXPECT_TRUE(meta->nested_type(2)->options().map_entry());
  // The field's type lives in another package, so this also shows that the reference across files
  // was resolved.
  EXPECT_EQ(Msg("RuntimeDefinitionMeta")->FindFieldByName("podspec")->message_type()->full_name(),
            "k8s.io.api.core.v1.PodSpec");
  EXPECT_EQ(Msg("SettingDefinition")->FindFieldByName("from")->label(),
            pb::FieldDescriptor::LABEL_REPEATED);
}

TEST_F(DefinitionOracleTest, DecodesOurEncodingAndReencodesItByteForByte) {
  Definition d;
  d.ObjectMeta.Namespace = "acme";
  d.ObjectMeta.Name = "db";
  auto& s = d.Spec.Ensure();
  s.RuntimeDefinitionMeta.DefinitionMeta.Name = "db";
  // The labels are out of order and one value is empty, so the encoding has to settle both key
  // order and how an empty value is written.
  s.RuntimeDefinitionMeta.DefinitionMeta.Labels = {{"b", "2"}, {"a", ""}};
  s.RuntimeDefinitionMeta.DefinitionMeta.Extensions["x"] = Box(ExtensionEntry{});
  s.RuntimeDefinitionMeta.DefinitionMeta.Extensions["x"]->Values["k"] = RawJSON("[1]");
  // The empty string in From is a list element, so it must be kept, unlike an empty singular
  // field.
  s.RuntimeDefinitionMeta.DefinitionMeta.Settings.push_back(
      Box(SettingDefinition{.Name = "port", .Required = true, .From = {"env", ""}}));
  // 200 is above 127, so the length prefix needs two varint bytes, C8 01, and the longer form is
  // exercised too.
  s.Version = std::string(200, 'v');
  s.Dependencies["kv"].DefinitionReference.Name = "kv";
  s.Dependencies["kv"].Settings.push_back(
      Box(SettingOverride{.Name = "n", .From = "value", .Value = RawJSON("1")}));
  // Indexing alone inserts an entry with default contents, which is why two dependencies are
  // counted below.
  s.Dependencies["empty"];
  ClusterDefinition c;
  c.Sizing.Ensure().SizingRange.Maximum = 3;
  c.Consumes.push_back(Box(EndpointAssignment{.Dependency = "kv", .Endpoint = "api"}));
  c.Provides.push_back(Box(EndpointDefinition{.Exposed = true}));
  s.Clusters.push_back(Box(c));
  s.OnlyInclude = true;
  d.Status.Ensure().CommonStatus.Phase = "waiting";
  const auto ours = *d.Marshal();

  auto m = oracle_->Parse("corvane.service.v1.Definition", ours);
  ASSERT_NE(m, nullptr);
  // The message is built from a descriptor and has no generated class here, so its fields are read
  // through reflection. The spec is a reference into m and must not outlive it.
  const pb::Reflection* r = m->GetReflection();
  const pb::Message& spec = r->GetMessage(*m, m->GetDescriptor()->FindFieldByName("spec"));
  const pb::Reflection* sr = spec.GetReflection();
  EXPECT_TRUE(sr->GetBool(spec, spec.GetDescriptor()->FindFieldByName("onlyinclude")));
  EXPECT_EQ(sr->GetString(spec, spec.GetDescriptor()->FindFieldByName("version")), s.Version);
  EXPECT_EQ(sr->FieldSize(spec, spec.GetDescriptor()->FindFieldByName("dependencies")), 2);

  // Byte equality needs a fixed map order, since ordinary libprotobuf serialization does not
  // promise one.
  std::string again = proto::testing::Oracle::Deterministic(*m);
  EXPECT_EQ(again, std::string(ours.begin(), ours.end()));

  // And we read what libprotobuf writes.
  Definition back;
  // The span only views the bytes of again, which must stay unchanged during the call.
  ASSERT_TRUE(
      back.Unmarshal(std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()))
          .has_value());
  EXPECT_EQ(back, d);
}

// An entry of an absent extension carries its key alone; libprotobuf reads it as an entry
// (and would write it back with an empty value, so it stays out of the byte-for-byte test).
TEST_F(DefinitionOracleTest, ReadsAnExtensionEntryWithoutValue) {
  DefinitionMeta meta;
  meta.Extensions["none"] = nullptr;
  const auto ours = *meta.Marshal();
  auto m = oracle_->Parse("corvane.service.v1.DefinitionMeta", ours);
  ASSERT_NE(m, nullptr);
  // Reflection treats a map as a repeated field, so FieldSize counts its entries, including this
  // one that has a key but no value.
  EXPECT_EQ(m->GetReflection()->FieldSize(*m, m->GetDescriptor()->FindFieldByName("extensions")),
            1);
}

}  // namespace
}  // namespace trelvix::apis::service::v1
