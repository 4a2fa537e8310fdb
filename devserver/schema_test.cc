#include "devserver/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "devserver/yaml_json.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;

// Uses EXPECT because ASSERT macros return void and cannot stand in a function with a result. A
// text that fails to parse yields a null value, which CompileSchema refuses as not being an
// object.
json Yaml(const std::string& text) {
  auto docs = YamlDocumentsToJson(text);
  EXPECT_TRUE(docs && docs->size() == 1);
  return docs && !docs->empty() ? (*docs)[0] : json();
}

// The error texts include the path within the schema, such as anyOf[0].type, so these cases also
// pin how Compile builds paths while it recurses.
TEST(SchemaTest, RefusesSchemasThatAreNotStructural) {
  struct Case {
    std::string schema;
    std::string error;
  } cases[] = {
      {"{type: object, properties: {a: {}}}",
       "properties[a].type: Required value: must not be empty for specified object fields"},
      {"{type: object, properties: {a: {type: array}}}",
       "properties[a].items: Required value: must be specified"},
      {"{type: object, properties: {a: {type: object, properties: {b: {type: string}}, "
       "additionalProperties: {type: string}}}}",
       "additionalProperties and properties are mutual exclusive"},
      {"{type: object, properties: {a: {type: object, additionalProperties: false}}}",
       "must be a schema to be structural"},
      {"{type: object, properties: {a: {x-kubernetes-int-or-string: true, type: string}}}",
       "must be empty if x-kubernetes-int-or-string is true"},
      {"{type: object, properties: {a: {type: string, anyOf: [{type: integer}]}}}",
       "anyOf[0].type: Forbidden: must be empty to be structural"},
      {"{type: object, properties: {metadata: {type: object, properties: {labels: {type: "
       "object}}}}}",
       "must not specify anything other than name and generateName"},
      {"{type: string}", "must be object at the root"},
      {"{type: object, properties: {a: {type: string, pattern: '('}}}", "not a regular expression"},
  };
  for (const auto& c : cases) {
    auto s = CompileSchema(Yaml(c.schema));
    ASSERT_FALSE(s) << c.schema;
    EXPECT_NE(s.error().What().find(c.error), std::string::npos)
        << c.schema << "\n" << s.error().What();
  }
}

// raw and plain differ only in nullable, which decides whether a null map value survives. opaque
// has no child schemas, so its content is kept whole. size combines anyOf with a pattern, and the
// pattern applies only when the value is a string.
constexpr const char* kSchema = R"(
type: object
properties:
  spec:
    type: object
    required: [mode]
    properties:
      mode: {type: string, enum: [fast, slow]}
      size: {x-kubernetes-int-or-string: true, anyOf: [{type: integer}, {type: string}], pattern: '^[0-9]+$'}
      tags: {type: array, items: {type: string}}
      opaque: {type: object, x-kubernetes-preserve-unknown-fields: true}
      raw:
        type: object
        additionalProperties: {x-kubernetes-preserve-unknown-fields: true, nullable: true}
      plain:
        type: object
        additionalProperties: {x-kubernetes-preserve-unknown-fields: true}
      note: {type: string, nullable: true}
)";

TEST(SchemaTest, PrunesThenValidatesAsARealServer) {
  auto schema = CompileSchema(Yaml(kSchema));
  ASSERT_TRUE(schema) << schema.error().What();
  struct Case {
    std::string name;
    std::string in;
    std::string out;  // after pruning
    std::vector<std::string> unknown;
    std::vector<std::string> errors;  // "field|reason"
  } cases[] = {
      {"unknown fields go, preserved ones stay",
       R"({"metadata":{"name":"x","odd":1},"spec":{"mode":"fast","extra":1,
           "opaque":{"any":{"thing":[1]}}},"status":{"a":1}})",
       R"({"metadata":{"name":"x","odd":1},"spec":{"mode":"fast","opaque":{"any":{"thing":[1]}}}})",
       {"spec.extra", "status"},
       {}},
      {"nulls go where not nullable",
       R"({"spec":{"mode":"fast","size":null,"raw":{"k":null},"plain":{"k":null},"note":null}})",
       R"({"spec":{"mode":"fast","raw":{"k":null},"plain":{},"note":null}})",
       {},
       {}},
      {"types, int-or-string, pattern, enum, required",
       R"({"spec":{"mode":"medium","size":"12a","tags":["a",1]}})",
       R"({"spec":{"mode":"medium","size":"12a","tags":["a",1]}})",
       {},
       {"spec.mode|FieldValueNotSupported", "spec.size|FieldValueInvalid",
        "spec.tags[1]|FieldValueTypeInvalid"}},
      {"an integer passes int-or-string; a null array item is not pruned, and fails",
       R"({"spec":{"mode":"slow","size":7,"tags":[null]}})",
       R"({"spec":{"mode":"slow","size":7,"tags":[null]}})",
       {},
       {"spec.tags[0]|FieldValueTypeInvalid"}},
      {"a missing required field", R"({"spec":{"size":true}})", R"({"spec":{"size":true}})", {},
       {"spec.mode|FieldValueRequired", "spec.size|FieldValueTypeInvalid"}},
  };
  for (const auto& c : cases) {
    json object = json::parse(c.in);
    // AdmitObject edits object in place, so the comparison below sees the pruned result and each
    // case needs its own freshly parsed copy.
    Admitted a = AdmitObject(**schema, object);
    EXPECT_EQ(object, json::parse(c.out)) << c.name;
    EXPECT_EQ(a.unknown_fields, c.unknown) << c.name;
    std::vector<std::string> errors;
    for (const auto& e : a.errors) errors.push_back(e.field + "|" + e.reason);
    // Sorting frees the expected lists from the order in which Validate meets the errors, so the
    // errors of a new case must be listed in sorted order. The unknown paths above are compared in
    // the order Prune finds them.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, c.errors) << c.name;
  }
}

TEST(SchemaTest, MessagesReadAsTheRealServers) {
  auto schema = CompileSchema(Yaml(kSchema));
  ASSERT_TRUE(schema);
  json object = json::parse(R"({"spec":{"mode":"x","size":"lots","tags":[true]}})");
  Admitted a = AdmitObject(**schema, object);
  std::map<std::string, std::string> got;
  // The map keeps one message per field, which is enough here: "lots" passes the string branch of
  // anyOf, so spec.size fails on its pattern alone.
  for (const auto& e : a.errors) got[e.field] = e.message;
  EXPECT_EQ(got["spec.mode"], R"(Unsupported value: "x": supported values: "fast", "slow")");
  EXPECT_EQ(got["spec.size"], R"(Invalid value: "lots": spec.size in body should match '^[0-9]+$')");
  // For a wrong type the message quotes the name of the actual type, not the value, so true
  // appears as "boolean" in both places.
  EXPECT_EQ(got["spec.tags[0]"],
            R"(Invalid value: "boolean": spec.tags[0] in body must be of type string: "boolean")");
}

}  // namespace
}  // namespace trelvix::devserver
