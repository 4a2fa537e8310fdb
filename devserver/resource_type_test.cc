/*
 * Checks the way from CRD text to ResourceType values, and the conversion of YAML to JSON. Two
 * tests read good definitions, one from a file and one from inline text that mixes YAML and JSON
 * documents, and a third expects bad input to come back as an error that names the cause. The last
 * calls YamlDocumentsToJson directly and pins how plain scalars are typed.
 */
#include "devserver/resource_type.h"

#include <gtest/gtest.h>

#include "devserver/yaml_json.h"

namespace trelvix::devserver {
namespace {

// The path is relative, so the test must run from the directory that holds testdata.
TEST(CrdTest, LoadsTheWidgetDefinition) {
  auto types = LoadCrdFile("testdata/widget-crd.yaml");
  ASSERT_TRUE(types) << types.error().What();
  ASSERT_EQ(types->size(), 1u);
  const ResourceType& t = (*types)[0];
  EXPECT_EQ(t.group, "example.test");
  EXPECT_EQ(t.versions, std::vector<std::string>{"v1"});
  EXPECT_EQ(t.plural, "widgets");
  EXPECT_EQ(t.singular, "widget");
  EXPECT_EQ(t.kind, "Widget");
  EXPECT_EQ(t.list_kind, "WidgetList");
  EXPECT_EQ(t.short_names, std::vector<std::string>{"wd"});
  EXPECT_TRUE(t.namespaced);
  EXPECT_FALSE(t.status_subresource);
  EXPECT_EQ(t.Resource(), "widgets.example.test");
}

TEST(CrdTest, SeveralDocumentsDefaultsAndVersionOrder) {
  // The first definition lists v1beta1 ahead of the storage version v1, gives a status subresource
  // to v1 only, and has v1alpha1 unserved, so the versions must come out reordered and one short.
  constexpr const char* kText = R"(
apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: gadgets.example.test}
spec:
  group: example.test
  names: {kind: Gadget, plural: gadgets}
  scope: Cluster
  versions:
    - {name: v1beta1, served: true, storage: false}
    - {name: v1, served: true, storage: true, subresources: {status: {}}}
    - {name: v1alpha1, served: false, storage: false}
---
{"apiVersion": "apiextensions.k8s.io/v1", "kind": "CustomResourceDefinition",
 "metadata": {"name": "things.other.test"},
 "spec": {"group": "other.test", "names": {"kind": "Thing", "plural": "things"},
          "scope": "Namespaced", "versions": [{"name": "v2", "served": true, "storage": true}]}}
)";
  auto types = ParseCrds(kText);
  ASSERT_TRUE(types) << types.error().What();
  ASSERT_EQ(types->size(), 2u);
  const ResourceType& g = (*types)[0];
  EXPECT_FALSE(g.namespaced);
  EXPECT_TRUE(g.status_subresource);
  EXPECT_EQ(g.versions, (std::vector<std::string>{"v1", "v1beta1"}));  // storage first
  // The text gives only kind and plural: the singular falls back to the kind in lower case, and
  // the list kind to the kind with List appended.
  EXPECT_EQ(g.singular, "gadget");
  EXPECT_EQ(g.list_kind, "GadgetList");
  EXPECT_EQ((*types)[1].ApiVersion("v2"), "other.test/v2");
}

TEST(CrdTest, RejectsBrokenDefinitions) {
  struct Case {
    const char* text;
    const char* want;  // part of the error text
  } cases[] = {
      {"kind: ConfigMap\napiVersion: v1\n", "not a CustomResourceDefinition"},
      {"kind: CustomResourceDefinition\napiVersion: apiextensions.k8s.io/v1beta1\n", "v1beta1"},
      {"kind: CustomResourceDefinition\napiVersion: apiextensions.k8s.io/v1\nmetadata: {name: "
       "a.b}\nspec: {names: {kind: A, plural: a}}\n",
       "spec.group"},
      {"kind: CustomResourceDefinition\napiVersion: apiextensions.k8s.io/v1\nmetadata: {name: "
       "a.b}\nspec: {group: b, names: {kind: A, plural: a}, scope: Namespaced, versions: [{name: "
       "v1, served: false}]}\n",
       "no served version"},
      {"kind: CustomResourceDefinition\napiVersion: apiextensions.k8s.io/v1\nmetadata: {name: "
       "wrong}\nspec: {group: b, names: {kind: A, plural: a}, scope: Namespaced, versions: [{name: "
       "v1, served: true}]}\n",
       "metadata.name must be a.b"},
      {"kind: CustomResourceDefinition\napiVersion: apiextensions.k8s.io/v1\nmetadata: {name: "
       "a.b}\nspec: {group: b, names: {kind: A, plural: a}, scope: Global, versions: [{name: "
       "v1, served: true}]}\n",
       "scope"},
      {"", "no CustomResourceDefinition"},
      {"a: [1,", "yaml"},
  };
  // Only a part of the message is compared, so its wording may change around the named field or
  // value. In the metadata.name case, plural a and group b require the name a.b.
  for (const auto& c : cases) {
    auto t = ParseCrds(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_NE(t.error().What().find(c.want), std::string::npos) << t.error().What();
  }
  auto missing = LoadCrdFile("testdata/does-not-exist.yaml");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().What().find("does-not-exist.yaml"), std::string::npos);
}

TEST(YamlJsonTest, PlainScalarsTakeTheirYamlMeaning) {
  auto docs = YamlDocumentsToJson(
      "a: 1\nb: '1'\nc: true\nd: yes\ne: ~\nf: 1.5\ng: text\nh: \"true\"\ni: -7\nj: 1_000\n"
      "k: 99999999999999999999\nl: [x, 2]\n");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1u);
  // Quoted scalars stay strings, 1_000 loses its underscore, and an integer too large for 64 bits
  // is kept as a string, so no digit is lost.
  EXPECT_EQ((*docs)[0], nlohmann::json::parse(R"({"a":1,"b":"1","c":true,"d":true,"e":null,
      "f":1.5,"g":"text","h":"true","i":-7,"j":1000,"k":"99999999999999999999","l":["x",2]})"));
}

}  // namespace
}  // namespace trelvix::devserver
