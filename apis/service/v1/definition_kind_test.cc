// The Definition kind beyond its wire form: operations, text form, deep copies, JSON form
// and registration.

#include <gtest/gtest.h>

#include <algorithm>

#include "apis/service/v1/definition.pb.h"
#include "apis/service/v1/object.h"
#include "apis/service/v1/register.h"
#include "platform/base/nlohmann_json.h"
#include "platform/kube/core/register.h"
#include "platform/kube/meta/register.h"

namespace trelvix::apis::service::v1 {
namespace {

using proto::Box;
using proto::List;
using proto::RawJSON;

// Runs the Init of the metadata, core and service packages. The unqualified call resolves to this
// package's own Init, because the test sits inside trelvix::apis::service::v1. In this file only
// the registration test calls it; the other tests use the records without it.
void InitAll() {
  kube::meta::v1::Init();
  kube::core::v1::Init();
  Init();
}

// Marshals a record and parses the text back, so comparisons ignore key order and spacing. A
// failed marshal is recorded and then read as JSON null, which lets the test carry on to its own
// check.
template <class M>
nlohmann::json Json(const M& m) {
  // The error is read only when the check below fails, since the macro evaluates its streamed
  // message in the failing branch alone.
  auto s = m.MarshalJSON();
  EXPECT_TRUE(s.has_value()) << s.error().What();
  return nlohmann::json::parse(s.value_or("null"));
}

TEST(DefinitionOps, AccessorsAndForwarding) {
  // OrEmpty on an empty Box yields a record with nothing set, so getters can be chained on an
  // absent value without a null check.
  EXPECT_TRUE(Box<DefinitionList>().OrEmpty().GetItems().empty());
  EXPECT_FALSE(Box<Definition>().OrEmpty().GetSpec());
  EXPECT_EQ(Box<ClusterDefinition>().OrEmpty().GetName(), "");
  EXPECT_FALSE(Box<NodePredefinition>().OrEmpty().GetLimits());

  // DefinitionSpec reaches these accessors through two levels, RuntimeDefinitionMeta and then
  // DefinitionMeta. The forwarders return decltype(auto), so the non-const GetLabels hands back
  // the embedded map itself, and the "tier" label written through it is what makes the size below
  // 1.
  DefinitionSpec s;
  s.RuntimeDefinitionMeta.DefinitionMeta.Name = "db";
  // Ensure makes the absent Limits present. PodSpec is left alone, so its getter must still report
  // absence.
  s.RuntimeDefinitionMeta.Limits.Ensure();
  s.GetLabels()["tier"] = "data";
  EXPECT_EQ(s.GetName(), "db");
  EXPECT_TRUE(s.GetLimits());
  EXPECT_FALSE(s.GetPodSpec());
  EXPECT_EQ(s.RuntimeDefinitionMeta.DefinitionMeta.Labels.size(), 1u);
  // EndpointDefinition embeds DefinitionMeta directly, so its name is forwarded through one level
  // instead of two.
  EndpointDefinition e;
  e.DefinitionMeta.Name = "sql";
  EXPECT_EQ(e.GetName(), "sql");

  // RunDependency takes its text forms from the embedded reference: Pretty gives
  // vendor/name@version, while Self stops before the version.
  RunDependency d;
  d.DefinitionReference = {.Vendor = "acme", .Name = "kv", .Version = "2.0.0"};
  EXPECT_EQ(d.GetVendor(), "acme");
  EXPECT_EQ(d.GetVersion(), "2.0.0");
  EXPECT_EQ(d.Pretty(), "acme/kv@2.0.0");
  EXPECT_EQ(d.Self(), "acme/kv");
  // Comparing addresses proves that the forwarder returns the embedded reference, where a copy
  // would compare equal by value but live elsewhere.
  EXPECT_EQ(&d.GetDefinitionReference(), &d.DefinitionReference);

  // Pins positions as well as contents: the setting sources are env, event, user, uid, so index 3
  // is "uid".
  EXPECT_EQ(kSettingFromValues[3], "uid");
  EXPECT_EQ(kDependencySettingFromValues[0], "value");
}

// Unlike the field forwarders, GetDefinitionMeta and GetRuntimeDefinitionMeta return by value.
// Each copy is first checked equal to its source, then changed, and the source must stay as it
// was.
TEST(DefinitionOps, MetadataCopiesAreIndependent) {
  ClusterDefinition c;
  c.RuntimeDefinitionMeta.DefinitionMeta.Name = "main";
  c.RuntimeDefinitionMeta.DefinitionMeta.Labels["a"] = "1";
  c.RuntimeDefinitionMeta.Limits.Ensure();
  DefinitionMeta m = c.GetDefinitionMeta();
  EXPECT_EQ(m, c.RuntimeDefinitionMeta.DefinitionMeta);
  m.Name = "other";
  // The copy now holds labels a and b, while the cluster still counts 1. A label map shared
  // between the two would count 2.
  m.Labels["b"] = "2";
  EXPECT_EQ(c.GetName(), "main");
  EXPECT_EQ(c.GetLabels().size(), 1u);
  RuntimeDefinitionMeta r = c.GetRuntimeDefinitionMeta();
  EXPECT_EQ(r, c.RuntimeDefinitionMeta);
  // Clearing Limits in the copy must not clear it in the cluster, so the copy needs a Limits of
  // its own.
  r.Limits = nullptr;
  EXPECT_TRUE(c.GetLimits());
}

TEST(DefinitionOps, CommonStatusAndReference) {
  Definition d;
  d.ObjectMeta.Namespace = "acme";
  // With no Spec there is no name or version to read, so the reference carries the namespace as
  // its vendor and leaves the rest empty.
  EXPECT_EQ(d.GetDefinitionReference(), (DefinitionReference{.Vendor = "acme"}));
  // Asking for the common status of a definition without a Status creates one. The call therefore
  // changes the object, and callers that only want to look should test Status first.
  CommonStatus& cs = d.CommonStatus();
  ASSERT_TRUE(d.Status);
  // The new status has neither phase nor reason, and it is written as an empty object, not left
  // out or written as null.
  EXPECT_EQ(Json(d)["status"], nlohmann::json::object());
  // A second call must find the existing status. Creating another would leave cs dangling and lose
  // what is written through it.
  EXPECT_EQ(&d.CommonStatus(), &cs);
  cs.Phase = "error";
  cs.Reason = "bad";
  EXPECT_EQ(d.Status->CommonStatus.Phase, "error");
  EXPECT_EQ(d.Status->GetReason(), "bad");
  // The call through the Object base must land on the same status, so generic code and code that
  // knows the Definition type see one state.
  Object& obj = d;
  EXPECT_EQ(&obj.CommonStatus(), &cs);

  // Once Spec exists, the reference takes its name from the spec's embedded metadata, not from
  // ObjectMeta.Name, which this test never sets.
  d.Spec.Ensure().RuntimeDefinitionMeta.DefinitionMeta.Name = "db";
  d.Spec->Version = "1.2.0";
  EXPECT_EQ(d.GetDefinitionReference(),
            (DefinitionReference{.Vendor = "acme", .Name = "db", .Version = "1.2.0"}));
}

// The text form is compared literally, including its trailing commas and type names, so any change
// in field order or punctuation shows up here.
TEST(DefinitionText, Forms) {
  DefinitionSpec nil_cluster;
  nil_cluster.Clusters.push_back(nullptr);
  DefinitionMeta keys;
  // Keys are given out of order on purpose. The text sorts them by byte value, so B (66) comes
  // before a (97) and b (98).
  keys.Labels = {{"b", "3"}, {"B", "1"}, {"a", "2"}};
  // A key with a null entry is still printed, as "e: nil", so the text shows that the key exists.
  keys.Extensions["e"] = nullptr;
  RunDependency dep;
  dep.DefinitionReference = {.Vendor = "acme", .Name = "kv", .Version = "2.0.0"};
  DefinitionSpec with_dep;
  with_dep.Dependencies["kv"] = dep;
  // As a map value, a dependency is printed in a short form without field names: the reference,
  // the wait flag, then its settings, where the null pointer gives [nil].
  with_dep.Dependencies["kv"].Settings.push_back(nullptr);
  DefinitionStatus status;
  status.CommonStatus = {.Phase = "waiting", .Reason = "no nodes"};
  ClusterSizing sizing;
  sizing.SizingRange = {.Initial = 1, .Increment = 1, .Minimum = 1, .Maximum = 3};
  // Raw JSON is printed as decimal byte values, not as text: the three bytes of "a" with its
  // quotes become [34 97 34], and the single digit 1 in the preset below becomes [49].
  SettingDefinition setting{.Name = "s", .From = {"env", "user"}, .Schema = RawJSON("\"a\"")};
  // Empty() gives a schema that is present but has no bytes, and it prints as [].
  SettingDefinition empty_schema{.Schema = RawJSON::Empty()};
  NodePredefinition preset;
  preset.Flags.push_back(Box(KeyValue{.Key = "k", .Value = RawJSON("1")}));

  // Pairs of actual and expected text. Strings are not escaped: the dependency "a,b}\n{" appears
  // as it is, line break included, so this form cannot be parsed back reliably. The NodeDefinition
  // case compares only the first 60 characters, which is exactly the length of its expected
  // prefix.
  const std::pair<std::string, std::string> cases[] = {
      {proto::String(Box<Definition>()), "nil"},
      {DefinitionSpec{}.String(),
       "&DefinitionSpec{RuntimeDefinitionMeta:RuntimeDefinitionMeta{DefinitionMeta:DefinitionMeta{"
       "Name:,Labels:map[string]string{},Annotations:map[string]string{},Flags:[]*AssignedFlag{},"
       "Settings:[]*SettingDefinition{},Extensions:map[string]*ExtensionEntry{},},Limits:nil,"
       "PodSpec:nil,},Version:,Dependencies:map[string]RunDependency{},Clusters:[]*"
       "ClusterDefinition{},"
       "Extends:[]*DefinitionReference{},Includes:[]*DefinitionReference{},Operator:nil,"
       "OnlyInclude:false,}"},
      {keys.String(),
       "&DefinitionMeta{Name:,Labels:map[string]string{B: 1,a: 2,b: "
       "3,},Annotations:map[string]string{},"
       "Flags:[]*AssignedFlag{},Settings:[]*SettingDefinition{},Extensions:map[string]*"
       "ExtensionEntry{e: nil,},}"},
      {dep.String(),
       "&RunDependency{DefinitionReference:{acme kv "
       "2.0.0},Wait:false,Settings:[]*SettingOverride{},}"},
      {status.String(), "&DefinitionStatus{CommonStatus:{waiting no nodes},}"},
      {sizing.String(), "&ClusterSizing{SizingRange:{1 1 1 3},Specific:nil,Setup:nil,}"},
      {setting.String(),
       "&SettingDefinition{Name:s,Required:false,From:[env user],Schema:[34 97 34],}"},
      {empty_schema.String(), "&SettingDefinition{Name:,Required:false,From:[],Schema:[],}"},
      {EndpointAssignment{.Dependency = "a,b}\n{"}.String(),
       "&EndpointAssignment{Dependency:a,b}\n{,Endpoint:,}"},
      {preset.String(),
       "&NodePredefinition{Flags:[]*KeyValue{&KeyValue{Key:k,Value:[49],},},Settings:[]*KeyValue{},"
       "Limits:nil,}"},
      {NodeDefinition{}.String().substr(0, 60),
       "&NodeDefinition{RuntimeDefinitionMeta:RuntimeDefinitionMeta{"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // These records have long texts, so only the telling fragment is searched for, and a failure
  // prints the whole text.
  const std::pair<std::string, std::string> contains[] = {
      {nil_cluster.String(), "Clusters:[]*ClusterDefinition{nil,},"},
      {with_dep.String(),
       "Dependencies:map[string]RunDependency{kv: {{acme kv 2.0.0} false [nil]},},"},
      {DefinitionList{}.String(), "Items:[]Definition{},}"},
  };
  for (const auto& [got, want] : contains) EXPECT_NE(got.find(want), std::string::npos) << got;

  // ObjectMeta's own text in the middle is left unchecked. Calling rfind with position 0 can match
  // only at the start, which makes it a prefix test.
  const std::string bare = Definition{}.String();
  EXPECT_EQ(bare.rfind("&Definition{TypeMeta:{ },ObjectMeta:{", 0), 0u) << bare;
  EXPECT_TRUE(bare.ends_with(",Spec:nil,Status:nil,}")) << bare;

  // List items are held by value, so an item prints as "Definition{" without the ampersand that
  // marks a pointer.
  DefinitionList list;
  list.Items.push_back(Definition{});
  EXPECT_NE(list.String().find("Items:[]Definition{Definition{TypeMeta:"), std::string::npos);

  // Ampersands are dropped from the embedded metadata's text, even inside data: the label value
  // x&y comes out as xy. The text is for reading and cannot recover the exact value.
  Definition amp;
  amp.ObjectMeta.Labels["k"] = "x&y";
  const std::string at = amp.String();
  EXPECT_NE(at.find("xy"), std::string::npos) << at;
  EXPECT_EQ(at.find("x&y"), std::string::npos) << at;

  // Pod and service specs come from another package and print with the v11 qualifier. The optional
  // must be filled first, since an absent one prints as nil.
  RuntimeDefinitionMeta pod;
  pod.PodSpec.emplace();
  EXPECT_NE(pod.String().find("PodSpec:&v11.PodSpec{"), std::string::npos) << pod.String();
  EndpointDefinition svc;
  svc.ServiceSpec.emplace();
  EXPECT_NE(svc.String().find("ServiceSpec:&v11.ServiceSpec{"), std::string::npos) << svc.String();
}

// Builds a definition with every kind of absence the copy could blur: a null map entry, a null
// list element, a present but empty schema, and an empty list beside an absent one.
TEST(DefinitionCopy, SharesNothingAndKeepsAbsentApartFromEmpty) {
  Definition src;
  src.ObjectMeta.Name = "db";
  auto& spec = src.Spec.Ensure();
  spec.RuntimeDefinitionMeta.DefinitionMeta.Labels["a"] = "1";
  spec.RuntimeDefinitionMeta.DefinitionMeta.Extensions["none"] = nullptr;
  spec.RuntimeDefinitionMeta.DefinitionMeta.Settings.push_back(
      Box(SettingDefinition{.Name = "s", .Schema = RawJSON("{}")}));
  spec.RuntimeDefinitionMeta.DefinitionMeta.Settings.push_back(
      Box(SettingDefinition{.Name = "e", .Schema = RawJSON::Empty()}));
  spec.Clusters.push_back(nullptr);
  spec.Clusters.push_back(Box(ClusterDefinition{}));
  // Makes Extends present with no elements. Includes is never touched and stays nil, so the copy
  // has to keep the two apart.
  spec.Extends.Ensure();

  // The asserts on the copy stop the test before the lines below dereference it.
  auto copy = src.DeepCopy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, src);
  const auto& cs = *copy->Spec;
  EXPECT_FALSE(cs.Clusters[0]);
  EXPECT_TRUE(cs.Extends.has_value());
  EXPECT_TRUE(cs.Includes.IsNil());
  EXPECT_TRUE(cs.GetSettings()[1]->Schema.has_value());
  EXPECT_TRUE(cs.GetSettings()[1]->Schema.empty());
  // The count must be asserted first, because the next line dereferences the result of find, which
  // is invalid if the key was lost.
  ASSERT_EQ(cs.GetExtensions().count("none"), 1u);
  EXPECT_FALSE(cs.GetExtensions().find("none")->second);

  // Keeps a snapshot of the source, so one comparison after several edits of the copy shows
  // whether any of them leaked back.
  const Definition before = src;
  copy->Spec->Clusters.push_back(nullptr);
  copy->Spec->GetLabels()["b"] = "2";
  copy->Spec->GetSettings()[0]->Schema.Ensure()[0] = '[';
  copy->ObjectMeta.Name = "x";
  EXPECT_EQ(src, before);
  // Now the other direction. Both schemas began as {}; the copy's first byte became [ and the
  // source's second becomes ], so separate buffers leave the copy at [} while a shared one would
  // read [].
  src.Spec->GetSettings()[0]->Schema.Ensure()[1] = ']';
  EXPECT_EQ(copy->Spec->GetSettings()[0]->Schema.view(), "[}");

  // Copying an absent object gives a plain null pointer, not an object with empty fields.
  EXPECT_EQ(DeepCopyObject(Box<Definition>()), nullptr);
  EXPECT_EQ(DeepCopyObject(Box<DefinitionList>()), nullptr);
  // The client form differs: its result tests false, yet it still records the Definition type, so
  // the kind is known even without an object.
  auto absent = DeepCopyClientObject(Box<Definition>());
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent.type, std::type_index(typeid(Definition)));
  auto present = src.DeepCopyClientObject();
  ASSERT_TRUE(present);
  // The copy is held through a base pointer, so the cast confirms that its dynamic type is still
  // Definition before its fields are compared.
  auto* d = dynamic_cast<Definition*>(present.object.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*d, src);
  d->Spec->GetLabels()["c"] = "3";
  EXPECT_EQ(src.Spec->GetLabels().size(), 1u);
  auto obj = DeepCopyObject(Box<Definition>(src));
  ASSERT_NE(obj, nullptr);
  EXPECT_NE(dynamic_cast<Definition*>(obj.get()), nullptr);
}

TEST(DefinitionJson, EmptyFormsAndInlineKeys) {
  // An empty spec still writes dependencies, as null, while its other empty fields are left out.
  EXPECT_EQ(Json(DefinitionSpec{}), nlohmann::json::parse(R"({"dependencies":null})"));
  EXPECT_EQ(Json(DefinitionList{})["items"], nullptr);
  // The range's keys are written directly into the sizing object. Zero Initial and Increment are
  // omitted, but Specific and Setup, once made present, appear as {} even though they hold
  // nothing.
  ClusterSizing sizing;
  sizing.SizingRange.Minimum = 1;
  sizing.SizingRange.Maximum = 3;
  sizing.Specific.Ensure();
  sizing.Setup.Ensure();
  EXPECT_EQ(Json(sizing),
            nlohmann::json::parse(R"({"minimum":1,"maximum":3,"specific":{},"setup":{}})"));
  // The embedded status adds no level of its own, and the empty reason is left out.
  DefinitionStatus st;
  st.CommonStatus.Phase = "waiting";
  EXPECT_EQ(Json(st), nlohmann::json::parse(R"({"phase":"waiting"})"));
}

TEST(DefinitionJson, RealisticDefinitionRoundTrip) {
  // Sets fields at every nesting level, including embedded keys such as name and labels placed
  // directly in the spec, and raw values such as {"a": null}, whose inner null must survive.
  const char* text = R"({
    "apiVersion": "service.orvel.corvane.io/v1", "kind": "Definition",
    "metadata": {"name": "db", "namespace": "acme", "creationTimestamp": null},
    "spec": {
      "name": "db", "labels": {"tier": "data"},
      "flags": [{"key": "mode", "from": "value", "value": "ha", "to": "label"}],
      "settings": [{"name": "port", "required": true, "from": ["env", "user"],
                    "schema": {"type": "integer", "minimum": 1}}],
      "extensions": {"x": {"values": {"k": [1, 2]}}},
      "limits": {"cpu": "2", "ram": "512Mi"},
      "version": "1.2.0",
      "dependencies": {"kv": {"vendor": "acme", "name": "kv", "version": "2.0.0", "wait": true,
                              "settings": [{"name": "n", "from": "value", "value": {"a": null}}]}},
      "clusters": [{
        "name": "main",
        "sizing": {"initial": 1, "minimum": 1, "maximum": 3,
                   "setup": {"initial": [{"flags": [{"key": "f", "value": true}]}],
                             "additional": {"limits": {"cpu": "1"}}}},
        "topologyqueries": [{"name": "peers", "format": "array", "groupby": ["zone"]}],
        "provides": [{"name": "sql", "network": "direct", "exposed": true,
                      "filter": [{"key": "role", "value": "primary"}],
                      "servicespec": {"type": "ClusterIP"}}],
        "consumes": [{"dependency": "kv", "endpoint": "api"}],
        "nodes": {"name": "*", "podspec": {"containers": null, "hostname": "h"}}
      }],
      "extends": [{"vendor": "acme", "name": "base", "version": "1.0.0"}],
      "operator": {"version": "3", "flags": [{"key": "o"}]},
      "onlyinclude": true
    },
    "status": {"phase": "waiting", "reason": "no nodes"}
  })";
  // Kubernetes metadata and pod specs always write creationTimestamp and containers.
  Definition d;
  auto st = d.UnmarshalJSON(text);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  // Both sides are compared as parsed JSON, so this proves content only. Key order is checked
  // separately on the raw text below.
  EXPECT_EQ(Json(d), nlohmann::json::parse(text));
  ASSERT_TRUE(d.Spec);
  EXPECT_EQ(d.Spec->GetName(), "db");
  EXPECT_EQ(d.Spec->GetClusters()[0]->GetProvides()[0]->GetName(), "sql");
  EXPECT_EQ(d.Spec->GetDependencies().find("kv")->second.Pretty(), "acme/kv@2.0.0");
  EXPECT_EQ(d.GetDefinitionReference().Pretty(), "acme/db@1.2.0");

  // The embedded keys come first, in their declaration order.
  const std::string out = *d.MarshalJSON();
  // The search starts at the spec because "name" also occurs earlier, in the metadata. The added
  // quotes make it match a whole key and not part of a longer one.
  const auto spec_at = out.find("\"spec\"");
  auto pos = [&](const char* key) { return out.find(std::string("\"") + key + "\"", spec_at); };
  EXPECT_LT(pos("name"), pos("labels"));
  EXPECT_LT(pos("extensions"), pos("limits"));
  EXPECT_LT(pos("limits"), pos("version"));

  // A string for a boolean and an object for a list must each give an error instead of being
  // skipped or converted.
  Definition bad;
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"spec": {"onlyinclude": "yes"}})").has_value());
  EXPECT_FALSE(bad.UnmarshalJSON(R"({"spec": {"clusters": {}}})").has_value());
}

TEST(DefinitionRegistration, NamesDescriptorAndKinds) {
  InitAll();
  std::vector<std::string> names;
  // The registry is global and also holds names from other packages, so this keeps the non-file
  // events of this package that match the listed fragments. Each name is kept once, at its first
  // appearance, to preserve registration order.
  for (const auto& e : proto::GlobalRegistry().Events()) {
    if (e.kind != proto::Registry::Event::kFile && e.name.starts_with("corvane.service.v1.") &&
        std::find(names.begin(), names.end(), e.name) == names.end() &&
        (e.name.find("Definition") != std::string::npos ||
         e.name.find("Dependenc") != std::string::npos ||
         e.name.find("Setting") != std::string::npos || e.name.ends_with(".Operator") ||
         e.name.find("ClusterSizing") != std::string::npos ||
         e.name.find("EndpointAssignment") != std::string::npos ||
         e.name.find("Predefinition") != std::string::npos)) {
      names.push_back(e.name);
    }
  }
  // Order matters here: 18 messages and 4 map entries. DefinitionMeta's entries are registered
  // alphabetically, which differs from the labels, annotations, extensions order of the
  // descriptor.
  const std::vector<std::string> want = {"corvane.service.v1.DefinitionList",
                                         "corvane.service.v1.Definition",
                                         "corvane.service.v1.DefinitionSpec",
                                         "corvane.service.v1.DefinitionSpec.DependenciesEntry",
                                         "corvane.service.v1.DefinitionStatus",
                                         "corvane.service.v1.SettingDefinition",
                                         "corvane.service.v1.RunDependency",
                                         "corvane.service.v1.SettingOverride",
                                         "corvane.service.v1.Operator",
                                         "corvane.service.v1.ClusterDefinition",
                                         "corvane.service.v1.ClusterSizing",
                                         "corvane.service.v1.SpecificSizingDefinition",
                                         "corvane.service.v1.NodeDefinition",
                                         "corvane.service.v1.DefinitionMeta",
                                         "corvane.service.v1.DefinitionMeta.AnnotationsEntry",
                                         "corvane.service.v1.DefinitionMeta.ExtensionsEntry",
                                         "corvane.service.v1.DefinitionMeta.LabelsEntry",
                                         "corvane.service.v1.RuntimeDefinitionMeta",
                                         "corvane.service.v1.EndpointDefinition",
                                         "corvane.service.v1.EndpointAssignment",
                                         "corvane.service.v1.SetupPredefinition",
                                         "corvane.service.v1.NodePredefinition"};
  // The filter above also lets through unrelated names that contain, say, "Definition". Dropping
  // those without reordering the rest means the comparison checks that each wanted name is present
  // and in sequence.
  std::vector<std::string> ours;
  for (const auto& n : names) {
    if (std::find(want.begin(), want.end(), n) != want.end()) ours.push_back(n);
  }
  EXPECT_EQ(ours, want);
  EXPECT_EQ(
      proto::GlobalRegistry().FindMap("corvane.service.v1.DefinitionSpec.DependenciesEntry")->type,
      std::type_index(typeid(proto::Map<RunDependency>)));
  EXPECT_FALSE(proto::GlobalRegistry().FindFile("definition.proto").empty());

  // A fresh scheme starts without these kinds, so what it recognizes afterwards comes from
  // AddToScheme.
  kube::Scheme scheme;
  ASSERT_TRUE(AddToScheme(scheme).has_value());
  for (const char* kind : {"Definition", "DefinitionList"}) {
    EXPECT_TRUE(scheme.Recognizes(SchemeGroupVersion().WithKind(kind))) << kind;
  }
  // Looks up in the other direction, from C++ type to kind: Definition must map to exactly one.
  auto kinds = scheme.KindsFor<Definition>();
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(*kinds,
            std::vector<kube::GroupVersionKind>{SchemeGroupVersion().WithKind("Definition")});
}

}  // namespace
}  // namespace trelvix::apis::service::v1
