/*
 * Converts between TOML text and the json values that hold settings. Decoding parses the text with
 * toml++ and walks the node tree recursively; encoding builds a toml::table, with ToTable, ToArray
 * and WithToml calling one another for nested values, and prints it with the library's formatter.
 * Exceptions in both directions come back as error results. Null and integers above int64 are
 * written as strings, so a round trip changes their type.
 */
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <limits>
#include <sstream>
#include <string>

#include "platform/config/codecs.h"

namespace trelvix::config::internal {

using nlohmann::json;

namespace {

// The as_ calls return null when the node is of another kind, so the first match decides. Tables
// and arrays recurse, and their depth follows the nesting of the input.
json FromToml(const toml::node& node) {
  if (auto* t = node.as_table()) {
    json out = json::object();
    for (const auto& [k, v] : *t) out[std::string(k.str())] = FromToml(v);
    return out;
  }
  if (auto* a = node.as_array()) {
    json out = json::array();
    for (const auto& v : *a) out.push_back(FromToml(v));
    return out;
  }
  if (auto* s = node.as_string()) return s->get();
  if (auto* i = node.as_integer()) return i->get();
  if (auto* f = node.as_floating_point()) return f->get();
  if (auto* b = node.as_boolean()) return b->get();
  // Dates and times keep their TOML text.
  std::ostringstream text;
  node.visit([&](const auto& n) { text << n; });
  return text.str();
}

// Declared ahead because WithToml calls ToTable and ToArray, and both call WithToml for their
// elements.
toml::table ToTable(const json& obj);

toml::array ToArray(const json& arr);

// Calls add with the TOML value of v.
template <typename Add>
void WithToml(const json& v, Add&& add) {
  // The static type handed to add differs by case, so add must be a generic callable; a plain
  // return value could not carry these types.
  switch (v.type()) {
    case json::value_t::object:
      add(ToTable(v));
      return;
    case json::value_t::array:
      add(ToArray(v));
      return;
    case json::value_t::string:
      add(v.get<std::string>());
      return;
    case json::value_t::boolean:
      add(v.get<bool>());
      return;
    case json::value_t::number_integer:
      add(v.get<int64_t>());
      return;
    case json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // TOML integers are int64 here: 9223372036854775807 is still written as a number, while
      // 9223372036854775808 becomes a string instead of wrapping to a negative value.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        add(static_cast<int64_t>(u));
      } else {
        add(std::to_string(u));
      }
      return;
    }
    case json::value_t::number_float:
      add(v.get<double>());
      return;
    default:  // TOML has no null
      add(std::string());
      return;
  }
}

toml::table ToTable(const json& obj) {
  toml::table t;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    WithToml(it.value(),
             [&](auto&& value) { t.insert(it.key(), std::forward<decltype(value)>(value)); });
  }
  return t;
}

toml::array ToArray(const json& arr) {
  toml::array a;
  for (const auto& e : arr) {
    WithToml(e, [&](auto&& value) { a.push_back(std::forward<decltype(value)>(value)); });
  }
  return a;
}

}  // namespace

Result<json> DecodeToml(std::string_view text, std::string_view file) {
  try {
    toml::table t = toml::parse(text, file);
    return FromToml(t);
  } catch (const toml::parse_error& e) {
    return std::unexpected(
        ParseFailure(file, static_cast<int>(e.source().begin.line), e.description()));
  } catch (const std::exception& e) {
    return std::unexpected(ParseFailure(file, 0, e.what()));
  }
}

Result<std::string> EncodeToml(const json& settings) {
  try {
    std::ostringstream out;
    out << toml::toml_formatter(ToTable(settings)) << "\n";
    return out.str();
  } catch (const std::exception& e) {
    return Failf("encoding toml: {}", e.what());
  }
}

}  // namespace trelvix::config::internal
