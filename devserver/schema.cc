/*
 * Turns a CRD's JSON schema into a tree of Schema nodes, then applies that tree to objects.
 * CompileSchema runs the recursive Compile, which stops at the first error and reports its path
 * inside the schema, and then adds rules for the root. AdmitObject runs Prune and then Validate
 * over one object; Prune changes it in place, while Validate only reads it and collects errors.
 * Both look up a child the same way, a named property first and the additional schema next, and
 * build paths such as spec.tags[1] as they descend.
 */
#include "devserver/schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "devserver/json_body.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;

const std::set<std::string> kTypes = {"object", "array", "string", "integer", "number", "boolean"};

std::string Child(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

bool Flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Builds the node for j and recurses into its sub-schemas. in_any_of stays set for all that lies
// below an anyOf branch, while parent_int_or_string reaches only the direct branches, as the other
// calls pass false.
Result<std::shared_ptr<Schema>> Compile(const json& j, const std::string& path, bool in_any_of,
                                        bool parent_int_or_string) {
  auto field = [&](const char* key) { return path.empty() ? std::string(key) : path + "." + key; };
  if (!j.is_object()) return Failf("{}: Invalid value: must be a schema object", path);
  auto s = std::make_shared<Schema>();
  if (auto t = j.find("type"); t != j.end()) {
    if (!t->is_string() || !kTypes.contains(t->get<std::string>()))
      return Failf("{}: Unsupported value: {}", field("type"), t->dump());
    s->type = t->get<std::string>();
  }
  s->nullable = Flag(j, "nullable");
  s->int_or_string = Flag(j, "x-kubernetes-int-or-string");
  s->preserve_unknown = Flag(j, "x-kubernetes-preserve-unknown-fields");
  if (in_any_of) {
    // Inside anyOf only value checks are structural; int-or-string spells out its two types.
    bool typed_branch = parent_int_or_string && (s->type == "integer" || s->type == "string");
    if (!s->type.empty() && !typed_branch)
      return Failf("{}: Forbidden: must be empty to be structural", field("type"));
    for (const char* k : {"nullable", "x-kubernetes-preserve-unknown-fields",
                          "x-kubernetes-int-or-string", "additionalProperties", "default"}) {
      if (j.contains(k)) return Failf("{}: Forbidden: must be undefined to be structural", field(k));
    }
  } else if (s->type.empty() && !s->int_or_string && !s->preserve_unknown) {
    // A node that fixes no type must say so through one of the two extensions; with {type: object,
    // properties: {a: {}}} this reports properties[a].type.
    return Failf("{}: Required value: must not be empty for specified object fields", field("type"));
  }
  // Validate ignores type once the int-or-string flag is set, so a type given beside it would have
  // no effect.
  if (s->int_or_string && !s->type.empty())
    return Failf("{}: Invalid value: {:?}: must be empty if x-kubernetes-int-or-string is true",
                 field("type"), s->type);
  if (auto p = j.find("properties"); p != j.end()) {
    if (!p->is_object()) return Failf("{}: Invalid value: must be an object", field("properties"));
    for (const auto& [name, sub] : p->items()) {
      auto c = Compile(sub, field("properties") + "[" + name + "]", in_any_of, false);
      if (!c) return std::unexpected(c.error());
      s->properties[name] = *c;
    }
  }
  if (auto a = j.find("additionalProperties"); a != j.end()) {
    if (!a->is_object())
      return Failf("{}: Forbidden: must be a schema to be structural", field("additionalProperties"));
    if (j.contains("properties"))
      return Failf("{}: Forbidden: additionalProperties and properties are mutual exclusive",
                   field("additionalProperties"));
    auto c = Compile(*a, field("additionalProperties"), in_any_of, false);
    if (!c) return std::unexpected(c.error());
    s->additional = *c;
  }
  if (auto i = j.find("items"); i != j.end()) {
    auto c = Compile(*i, field("items"), in_any_of, false);
    if (!c) return std::unexpected(c.error());
    s->items = *c;
  } else if (s->type == "array" && !in_any_of) {
    return Failf("{}: Required value: must be specified", field("items"));
  }
  if (auto r = j.find("required"); r != j.end() && r->is_array()) {
    for (const auto& name : *r) {
      if (name.is_string()) s->required.push_back(name.get<std::string>());
    }
  }
  if (auto e = j.find("enum"); e != j.end() && e->is_array()) s->enumeration.assign(e->begin(), e->end());
  if (auto p = j.find("pattern"); p != j.end() && p->is_string()) {
    s->pattern = p->get<std::string>();
    // std::regex reports a bad pattern, such as a lone '(', by throwing. Catching it here makes it
    // an error of the CRD, and Validate can reuse the compiled expression for each value.
    try {
      s->pattern_re.emplace(s->pattern, std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      return Failf("{}: Invalid value: {:?}: not a regular expression", field("pattern"), s->pattern);
    }
  }
  if (auto any = j.find("anyOf"); any != j.end()) {
    if (!any->is_array()) return Failf("{}: Invalid value: must be a list", field("anyOf"));
    for (size_t i = 0; i < any->size(); ++i) {
      auto c = Compile((*any)[i], fmt::format("{}[{}]", field("anyOf"), i), true, s->int_or_string);
      if (!c) return std::unexpected(c.error());
      s->any_of.push_back(*c);
    }
  }
  return s;
}

std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    default:
      return "number";
  }
}

bool HasType(const json& v, const std::string& type) {
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  if (type == "string") return v.is_string();
  if (type == "integer") return IsIntegerValue(v);
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  // The empty type of an open schema ends here and accepts any value.
  return true;
}

// How the server quotes a bad value in "Invalid value: ...".
std::string Shown(const json& v) { return v.dump(); }

// Removes what the schema does not know and records each removed path in unknown. A null dropped
// from a known field is not recorded. Values of the wrong type stay, for Validate to report.
void Prune(json& v, const Schema& s, const std::string& path, bool root,
           std::vector<std::string>& unknown) {
  if (v.is_object()) {
    bool typed_map = !s.properties.empty() || s.additional != nullptr;
    // Without child schemas, an object is left whole if it preserves unknown fields or if the
    // schema wants another type: an object where a string belongs must survive for Validate to
    // report it. A bare {type: object} goes on and loses its keys.
    if (!typed_map && (s.preserve_unknown || s.type != "object")) return;
    for (auto it = v.begin(); it != v.end();) {
      const std::string key = it.key();
      if (root && (key == "apiVersion" || key == "kind" || key == "metadata")) {
        ++it;
        continue;
      }
      const Schema* child = nullptr;
      if (auto p = s.properties.find(key); p != s.properties.end()) child = p->second.get();
      if (child == nullptr) child = s.additional.get();
      if (child == nullptr) {
        if (s.preserve_unknown) {
          ++it;
          continue;
        }
        unknown.push_back(Child(path, key));
        // erase returns the iterator to the next entry, so only the branches that keep an entry
        // advance it themselves.
        it = v.erase(it);
        continue;
      }
      // A required field set to null is removed here, so Validate then reports it as missing and
      // not as a wrong type.
      if (it->is_null() && !child->nullable) {
        it = v.erase(it);
        continue;
      }
      Prune(*it, *child, Child(path, key), false, unknown);
      ++it;
    }
  } else if (v.is_array() && s.items != nullptr) {
    // Array items are not removed, even null ones, so the indexes in error paths still match the
    // input.
    for (size_t i = 0; i < v.size(); ++i) {
      Prune(v[i], *s.items, fmt::format("{}[{}]", path, i), false, unknown);
    }
  }
}

// Goes on after most errors, so one call can report several fields. Enum, pattern and anyOf are
// checked independently, and one value may fail more than one of them.
void Validate(const json& v, const Schema& s, const std::string& path, bool root,
              std::vector<FieldError>& errors) {
  // An allowed null skips the other checks; otherwise an enum that does not list null would refuse
  // it.
  if (v.is_null() && s.nullable) return;
  std::string want = s.int_or_string ? "integer,string" : s.type;
  bool typed = s.int_or_string ? (IsIntegerValue(v) || v.is_string()) : HasType(v, s.type);
  if (!want.empty() && !typed) {
    std::string actual = TypeName(v);
    errors.push_back({"FieldValueTypeInvalid", path,
                      fmt::format("Invalid value: \"{}\": {} in body must be of type {}: \"{}\"",
                                  actual, path, want, actual)});
    // A type mismatch ends the checks for this value, so true in an int-or-string field with a
    // pattern gives one error.
    return;
  }
  if (!s.enumeration.empty() &&
      std::find(s.enumeration.begin(), s.enumeration.end(), v) == s.enumeration.end()) {
    std::string allowed;
    for (const auto& e : s.enumeration) allowed += (allowed.empty() ? "" : ", ") + e.dump();
    errors.push_back({"FieldValueNotSupported", path,
                      fmt::format("Unsupported value: {}: supported values: {}", Shown(v), allowed)});
  }
  // regex_search accepts a match anywhere, so a pattern needs its own ^ and $ to cover the whole
  // string. Values that are not strings skip it: the integer 7 is never compared with '^[0-9]+$'.
  if (s.pattern_re && v.is_string() && !std::regex_search(v.get<std::string>(), *s.pattern_re)) {
    errors.push_back({"FieldValueInvalid", path,
                      fmt::format("Invalid value: {}: {} in body should match '{}'", Shown(v), path,
                                  s.pattern)});
  }
  if (!s.any_of.empty()) {
    bool any = false;
    for (const auto& branch : s.any_of) {
      // The branch's errors go to a scratch list that only tells whether it failed; the caller
      // gets a single anyOf error in their place.
      std::vector<FieldError> sub;
      Validate(v, *branch, path, false, sub);
      any = any || sub.empty();
    }
    if (!any) {
      errors.push_back({"FieldValueInvalid", path,
                        fmt::format("Invalid value: {}: {} in body must validate at least one "
                                    "schema (anyOf)",
                                    Shown(v), path)});
    }
  }
  if (v.is_object()) {
    for (const auto& r : s.required) {
      if (!v.contains(r)) errors.push_back({"FieldValueRequired", Child(path, r), "Required value"});
    }
    for (const auto& [key, value] : v.items()) {
      if (root && (key == "apiVersion" || key == "kind" || key == "metadata")) continue;
      const Schema* child = nullptr;
      if (auto p = s.properties.find(key); p != s.properties.end()) child = p->second.get();
      if (child == nullptr) child = s.additional.get();
      // No child schema means a preserved unknown field or, inside an anyOf branch, a key the
      // branch does not mention; neither is checked.
      if (child != nullptr) Validate(value, *child, Child(path, key), false, errors);
    }
  } else if (v.is_array() && s.items != nullptr) {
    for (size_t i = 0; i < v.size(); ++i) {
      Validate(v[i], *s.items, fmt::format("{}[{}]", path, i), false, errors);
    }
  }
}

}  // namespace

Result<std::shared_ptr<const Schema>> CompileSchema(const json& open_api_v3_schema) {
  auto s = Compile(open_api_v3_schema, "", false, false);
  if (!s) return std::unexpected(Error::Context("openAPIV3Schema", s.error()));
  if ((*s)->type != "object")
    return Failf("openAPIV3Schema.type: Invalid value: {:?}: must be object at the root",
                 (*s)->type);
  if (auto m = (*s)->properties.find("metadata"); m != (*s)->properties.end()) {
    // Reads the raw JSON because Compile ignores keys it has no use for, such as description, and
    // those are forbidden here too. Both lookups succeed, as Compile has just found metadata under
    // properties.
    const json& meta = open_api_v3_schema["properties"]["metadata"];
    for (const auto& [key, value] : meta.items()) {
      if (key != "type" && key != "properties")
        return Fail(
            "openAPIV3Schema.properties[metadata]: Forbidden: must not specify anything other "
            "than name and generateName, but metadata is implicitly specified");
    }
    for (const auto& [name, sub] : m->second->properties) {
      if (name != "name" && name != "generateName")
        return Fail(
            "openAPIV3Schema.properties[metadata]: Forbidden: must not specify anything other "
            "than name and generateName, but metadata is implicitly specified");
    }
  }
  return std::shared_ptr<const Schema>(*s);
}

// Pruning comes first so that nulls and unknown fields are gone before validation. The object
// stays pruned even when errors are returned.
Admitted AdmitObject(const Schema& schema, json& object) {
  Admitted out;
  Prune(object, schema, "", true, out.unknown_fields);
  Validate(object, schema, "", true, out.errors);
  return out;
}

}  // namespace trelvix::devserver
