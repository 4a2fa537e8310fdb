// Registration of settings.proto and config.proto (messages, map entries, descriptors,
// kinds), and libprotobuf as an independent oracle: it builds our registered descriptors
// and decodes our encodings of both kinds.

#include <gtest/gtest.h>

#include <algorithm>

#include "apis/service/v1/config.pb.h"
#include "apis/service/v1/register.h"
#include "apis/service/v1/settings.pb.h"
#include "platform/kube/core/register.h"
#include "platform/kube/meta/register.h"
#include "platform/proto/testing/oracle.h"

namespace trelvix::apis::service::v1 {
namespace {

namespace pb = google::protobuf;
using proto::Box;
using proto::RawJSON;

// Brings up the meta and core packages before this one. Every test here calls it, so none depends
// on another having run first; for this package the repeats do nothing, since Init does its work
// once per process.
void InitAll() {
  kube::meta::v1::Init();
  kube::core::v1::Init();
  Init();
}

// The message and map registrations made from `first` up to the file `file`.
std::vector<std::string> RegisteredRun(std::string_view first, std::string_view file) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& e : proto::GlobalRegistry().Events()) {
    // Recording starts with the message or map named `first`, which is itself part of the result.
    // If nothing has that name the result is empty and the comparison with the expected list
    // fails.
    if (e.kind != proto::Registry::Event::kFile && e.name == first) in = true;
    if (!in) continue;
    if (e.kind == proto::Registry::Event::kFile) {
      out.push_back("file " + e.name);
      // The closing file's descriptor is the last element. A descriptor of another file met on the
      // way is kept as well, so registrations of two files that got mixed would show as a
      // mismatch.
      if (e.name == file) break;
      continue;
    }
    // The prefix tells a map entry from a message, so registering a name as the wrong sort of
    // thing fails the test even when the position is right.
    out.push_back((e.kind == proto::Registry::Event::kMap ? "map " : "") + e.name);
  }
  return out;
}

TEST(SettingsConfigRegistry, MessagesAndMapsInOrder) {
  InitAll();
  const std::string p = "corvane.service.v1.";
  // Each message is followed directly by its own map entries, and the file descriptor closes the
  // run.
  const std::vector<std::string> settings = {
      p + "SettingsList",        p + "Settings",
      p + "SettingsSpec",        "map " + p + "SettingsSpec.DependenciesEntry",
      p + "ClusterSettings",     p + "SizingSettings",
      p + "EndpointSettings",    p + "NodeSettings",
      p + "DependencySettings",  "map " + p + "DependencySettings.DependenciesEntry",
      p + "SettingsStatus",      p + "SettingsMeta",
      p + "RuntimeSettingsMeta", p + "SetupPresetting",
      p + "NodePresetting",      "file settings.proto"};
  EXPECT_EQ(RegisteredRun(p + "SettingsList", "settings.proto"), settings);
  // Map entries follow their message in alphabetical order, not in field order: CredentialsEntry
  // comes before DefinitionEntry although definition is field 3 and credentials field 4.
  const std::vector<std::string> config = {p + "ConfigList",
                                           p + "Config",
                                           p + "InstanceConfig",
                                           "map " + p + "InstanceConfig.CredentialsEntry",
                                           "map " + p + "InstanceConfig.DefinitionEntry",
                                           p + "ClusterConfig",
                                           p + "NodeConfig",
                                           p + "EndpointConfig",
                                           p + "ConfigStatus",
                                           p + "ConfigMeta",
                                           "map " + p + "ConfigMeta.AnnotationsEntry",
                                           "map " + p + "ConfigMeta.ExtensionsEntry",
                                           "map " + p + "ConfigMeta.FlagsEntry",
                                           "map " + p + "ConfigMeta.LabelsEntry",
                                           "map " + p + "ConfigMeta.SettingsEntry",
                                           p + "ConfigExtension",
                                           "map " + p + "ConfigExtension.ValuesEntry",
                                           p + "ConfigRuntimeMeta",
                                           "map " + p + "ConfigRuntimeMeta.LimitsEntry",
                                           "file config.proto"};
  EXPECT_EQ(RegisteredRun(p + "ConfigList", "config.proto"), config);

  // Files in file-name order: config before definition, settings after provision.
  std::vector<std::string> files;
  for (const auto& [f, gz] : proto::GlobalRegistry().Files()) files.push_back(f);
  // Turns a file name into its position. A name that is not found gives files.size(), which is
  // less than no position, so a missing file on the left of a comparison fails it.
  auto at = [&](const char* f) { return std::find(files.begin(), files.end(), f) - files.begin(); };
  EXPECT_LT(at("common.proto"), at("config.proto"));
  EXPECT_LT(at("config.proto"), at("definition.proto"));
  EXPECT_LT(at("provision.proto"), at("settings.proto"));
  EXPECT_LT(at("settings.proto"), at("state.proto"));

  const auto* deps = proto::GlobalRegistry().FindMap(p + "DependencySettings.DependenciesEntry");
  ASSERT_NE(deps, nullptr);
  // The registered type is the whole C++ container, boxed values included, so registering the map
  // with plain values would fail here.
  EXPECT_EQ(deps->type, std::type_index(typeid(proto::Map<Box<DependencySettings>>)));
  const auto* ext = proto::GlobalRegistry().FindMap(p + "ConfigMeta.ExtensionsEntry");
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->type, std::type_index(typeid(proto::Map<Box<ConfigExtension>>)));

  // A path with one element means a top-level message, counted from 0 within its file with map
  // entries left out. DependencySettings is 7 because SettingsList, Settings, SettingsSpec,
  // ClusterSettings, SizingSettings, EndpointSettings and NodeSettings take 0 to 6.
  const std::pair<std::vector<int>, int> indices[] = {
      {SettingsList{}.Descriptor().index, 0},
      {Settings{}.Descriptor().index, 1},
      {DependencySettings{}.Descriptor().index, 7},
      {NodePresetting{}.Descriptor().index, 12},
      {Config{}.Descriptor().index, 1},
      {ConfigStatus{}.Descriptor().index, 6},
      {ConfigRuntimeMeta{}.Descriptor().index, 9},
  };
  for (const auto& [got, want] : indices) EXPECT_EQ(got, std::vector<int>{want});
  // Compares addresses, not contents: the message has to refer to the file's one descriptor and
  // not to a copy with equal bytes.
  EXPECT_EQ(Settings{}.Descriptor().file.data(), FileDescriptorSettings().data());
}

TEST(SettingsConfigRegistry, KindsReachTheScheme) {
  InitAll();
  kube::Scheme scheme;
  // Returns an error if Init has not bound the builder, hence the InitAll call first. The scheme
  // is local, so what it recognises comes from this call alone.
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  for (const char* kind : {"Settings", "SettingsList", "Config", "ConfigList"}) {
    EXPECT_TRUE(scheme.Recognizes(SchemeGroupVersion().WithKind(kind))) << kind;
  }
  auto kinds = scheme.KindsFor<Config>();
  ASSERT_TRUE(kinds.has_value());
  // The whole vector is compared, so a type registered under a second kind or version fails as
  // well as one that is missing.
  EXPECT_EQ(*kinds, std::vector<kube::GroupVersionKind>{SchemeGroupVersion().WithKind("Config")});
  auto list = scheme.KindsFor<SettingsList>();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list,
            std::vector<kube::GroupVersionKind>{SchemeGroupVersion().WithKind("SettingsList")});
}

class OracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitAll();
    // Built after InitAll because the oracle works from the registered descriptors. A fatal
    // failure in SetUp keeps the test body from running, so the tests can use the pool without
    // checking it again.
    oracle_ = std::make_unique<proto::testing::Oracle>();
    ASSERT_TRUE(oracle_->ok());
  }

  // libprotobuf reads `ours` without unknown fields and writes it back byte for byte.
  void RoundTrip(const std::string& name, const std::vector<std::uint8_t>& ours) {
    auto m = oracle_->Parse(name, ours);
    ASSERT_NE(m, nullptr) << name;
    // Comparing bytes is stricter than comparing fields: our encoder has to agree with
    // libprotobuf's deterministic mode on field order, on sorted map keys and on which empty
    // records are written.
    EXPECT_EQ(proto::testing::Oracle::Deterministic(*m), std::string(ours.begin(), ours.end()))
        << name << "\n" << m->DebugString();
  }

  std::unique_ptr<proto::testing::Oracle> oracle_;
};

TEST_F(OracleTest, DescriptorsDescribeTheSchemas) {
  struct Case {
    const char* message;
    int index;
    std::vector<std::pair<std::string, int>> fields;
  };
  // Fields are listed in declaration order with their numbers. NodePresetting starts at 3, so
  // position and number differ there: its field at position 0 has number 3.
  const Case cases[] = {
      {"SettingsSpec",
       2,
       {{"meta", 1}, {"name", 2}, {"version", 3}, {"clusters", 4}, {"dependencies", 5}}},
      {"ClusterSettings",
       3,
       {{"meta", 1}, {"name", 2}, {"sizing", 3}, {"nodes", 4}, {"endpoints", 5}}},
      {"EndpointSettings", 5, {{"meta", 1}, {"name", 2}, {"network", 3}, {"ports", 4}}},
      {"NodePresetting", 12, {{"settings", 3}, {"limits", 4}}},
      {"InstanceConfig",
       2,
       {{"meta", 1}, {"mode", 2}, {"definition", 3}, {"credentials", 4}, {"clusters", 5}}},
      {"ConfigMeta",
       7,
       {{"actual", 1},
        {"labels", 2},
        {"annotations", 3},
        {"flags", 4},
        {"settings", 5},
        {"extensions", 6}}},
      {"ConfigRuntimeMeta", 9, {{"meta", 1}, {"limits", 2}}},
  };
  for (const auto& c : cases) {
    const pb::Descriptor* d =
        oracle_->pool().FindMessageTypeByName(std::string("corvane.service.v1.") + c.message);
    ASSERT_NE(d, nullptr) << c.message;
    EXPECT_EQ(d->index(), c.index) << c.message;
    // Has to be fatal, because the loop below indexes the expected list with the descriptor's own
    // count and would read past its end if the descriptor had more fields.
    ASSERT_EQ(d->field_count(), static_cast<int>(c.fields.size())) << c.message;
    for (int i = 0; i < d->field_count(); ++i) {
      EXPECT_EQ(d->field(i)->name(), c.fields[i].first);
      EXPECT_EQ(d->field(i)->number(), c.fields[i].second);
      // The JSON name equals the proto name since the names contain no underscores that
      // lowerCamelCase would remove.
      EXPECT_EQ(d->field(i)->json_name(), c.fields[i].first);
    }
  }
  // The lookup is not checked for null because ConfigMeta is among the cases above, where a failed
  // lookup ends the test.
  const pb::Descriptor* cm = oracle_->pool().FindMessageTypeByName("corvane.service.v1.ConfigMeta");
  std::vector<std::string> entries;
  for (int i = 0; i < cm->nested_type_count(); ++i) {
    EXPECT_TRUE(cm->nested_type(i)->options().map_entry());
    entries.push_back(cm->nested_type(i)->name());
  }
  // The descriptor nests the entries in field-number order, labels (2) to extensions (6), while
  // the registry lists the same five alphabetically. The two orders are independent and both are
  // fixed by tests.
  EXPECT_EQ(entries, (std::vector<std::string>{"LabelsEntry", "AnnotationsEntry", "FlagsEntry",
                                               "SettingsEntry", "ExtensionsEntry"}));
  const pb::FileDescriptor* f = oracle_->pool().FindFileByName("settings.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "corvane.service.v1");
  // Counts top-level messages only. Map entries are nested types, so the two maps of
  // settings.proto do not add to the 13.
  EXPECT_EQ(f->message_type_count(), 13);
  EXPECT_EQ(oracle_->pool().FindFileByName("config.proto")->message_type_count(), 10);
  // The value type of the entry is the message that contains the map, so this also shows that the
  // recursive reference resolves.
  EXPECT_EQ(oracle_->pool().FindMessageTypeByName("corvane.service.v1.DependencySettings.DependenciesEntry")
                ->map_value()
                ->message_type()
                ->full_name(),
            "corvane.service.v1.DependencySettings");
}

TEST_F(OracleTest, DecodesOurEncodings) {
  Settings s;
  s.ObjectMeta.Name = "s";
  s.ObjectMeta.Labels = {{"a", "b"}};
  auto& spec = s.Spec.emplace();
  spec.RuntimeSettingsMeta.SettingsMeta.Schema = RawJSON(R"({"type":"object"})");
  spec.RuntimeSettingsMeta.Limits.emplace().CPU = Box(kube::Quantity::MustParse("250m"));
  spec.Name = "db";
  // Boxes are filled first and then edited through a reference into the list, which stays usable
  // here because no further cluster is appended.
  spec.Clusters.push_back(Box(ClusterSettings{}));
  auto& cluster = *spec.Clusters[0];
  cluster.Name = "main";
  cluster.Sizing.SizingRange =
      SizingRange{.Initial = 1, .Increment = 2, .Minimum = 1, .Maximum = 9};
  cluster.Sizing.Setup.emplace().Initial.push_back(Box(NodePresetting{}));
  cluster.Sizing.Setup->Initial[0]->Settings.push_back(
      Box(KeyValue{.Key = "k", .Value = RawJSON("1")}));
  cluster.Nodes.emplace();
  cluster.Endpoints.push_back(Box(EndpointSettings{}));
  cluster.Endpoints[0]->Ports.push_back(ProtoPort{.Name = "http", .Protocol = "TCP", .Port = 80});
  // A negative int32 is sign-extended to 64 bits on the wire, so -1 takes ten varint bytes. Its
  // length has to be counted correctly for each enclosing record to parse.
  cluster.Endpoints[0]->Ports.push_back(ProtoPort{.Port = -1});
  // Inserted as z and then a, so the output can match only if the map keys come out sorted.
  spec.Dependencies["z"] = Box(DependencySettings{});
  spec.Dependencies["a"] = Box(DependencySettings{});
  // Puts a dependency inside a dependency, under an empty key, to cover recursion and the shortest
  // key together.
  spec.Dependencies["a"]->Dependencies[""] = Box(DependencySettings{});
  s.Status.emplace().CommonStatus.Phase = "ready";
  RoundTrip("corvane.service.v1.Settings", *s.Marshal());
  SettingsList sl;
  sl.Items.push_back(s);
  // A default item still has to be written, otherwise the list would come back with one element
  // instead of two.
  sl.Items.emplace_back();
  RoundTrip("corvane.service.v1.SettingsList", *sl.Marshal());

  Config c;
  c.ObjectMeta.Namespace = "ns";
  auto& d = c.Data.emplace();
  d.ConfigRuntimeMeta.ConfigMeta.Actual = "x";
  OwnedValue v;
  v.Value = RawJSON("true");
  v.Owner = "me";
  v.Reason = proto::Bytes("why");
  // The five maps share one C++ type, which is what lets a single list of pointers hold them. Each
  // gets a filled value under b and an empty one under the empty key, again inserted against
  // sorted order.
  for (auto* m : {&d.ConfigRuntimeMeta.ConfigMeta.Labels, &d.ConfigRuntimeMeta.ConfigMeta.Settings,
                  &d.ConfigRuntimeMeta.Limits, &d.Definition, &d.Credentials}) {
    (*m)["b"] = Box(v);
    (*m)[""] = Box(OwnedValue{});
  }
  d.ConfigRuntimeMeta.ConfigMeta.Extensions["e"] = Box(ConfigExtension{});
  d.ConfigRuntimeMeta.ConfigMeta.Extensions["e"]->Values["v"] = Box(v);
  d.Mode = "m";
  d.Clusters.push_back(Box(ClusterConfig{}));
  d.Clusters[0]->Nodes.push_back(Box(NodeConfig{}));
  d.Clusters[0]->Endpoints.push_back(Box(EndpointConfig{}));
  d.Clusters[0]->Endpoints[0]->Name = "web";
  // Makes the status present with nothing set, which must be encoded differently from having no
  // status.
  c.Status.emplace();
  RoundTrip("corvane.service.v1.Config", *c.Marshal());

  // The generic deterministic encoder behind XXX_Marshal agrees with ours.
  auto det = c.XXX_Marshal({}, true);
  ASSERT_TRUE(det.has_value()) << det.error().What();
  EXPECT_EQ(*det, *c.Marshal());
}

}  // namespace
}  // namespace trelvix::apis::service::v1
