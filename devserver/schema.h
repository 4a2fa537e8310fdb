#pragma once

// A CustomResourceDefinition's structural openAPIV3Schema, and what a real API server does
// with it on every write: unknown fields pruned, nulls pruned where the field is not
// nullable, then the object validated (types, int-or-string, pattern, enum, required).

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

struct Schema {
  std::string type;  // "" when int-or-string or preserve-unknown-fields leave it open
  bool nullable = false;
  bool int_or_string = false;
  bool preserve_unknown = false;
  std::map<std::string, std::shared_ptr<Schema>> properties;
  std::shared_ptr<Schema> additional;  // additionalProperties
  std::shared_ptr<Schema> items;
  std::vector<std::string> required;
  std::vector<nlohmann::json> enumeration;
  std::string pattern;
  std::optional<std::regex> pattern_re;
  std::vector<std::shared_ptr<Schema>> any_of;  // value checks only (structural)
};

// Reads the schema and checks that it is structural, as a real server does before it
// accepts the CRD; the error names the offending field of the schema.
Result<std::shared_ptr<const Schema>> CompileSchema(const nlohmann::json& open_api_v3_schema);

// One field error, as a Status cause: reason FieldValueInvalid etc., the field path
// ("instance.clusters[0].name") and the message ("Invalid value: ...").
struct FieldError {
  std::string reason;
  std::string field;
  std::string message;
};

struct Admitted {
  std::vector<std::string> unknown_fields;  // pruned paths, for strict field validation
  std::vector<FieldError> errors;
};

// Prunes `object` in place (apiVersion, kind and metadata are the server's and are left
// alone) and validates what is left.
Admitted AdmitObject(const Schema& schema, nlohmann::json& object);

}  // namespace trelvix::devserver
