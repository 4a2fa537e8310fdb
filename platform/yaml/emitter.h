#pragma once

// Block-style YAML text of a generic value, in the exact form the node documents use:
// natural key order, four-column indentation, quoting only where a plain scalar would read
// back as something else, literal blocks for multi-line text, and every number written as
// the shortest text of its 64-bit float value.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/yaml/value.h"

namespace trelvix::yaml {

// Renders `value` as one YAML document without start or end markers; every line ends
// with a line feed. Maps are written with their keys in natural order.
std::string Emit(const Value& value);
// Appends the same text to `out`.
void EmitTo(std::string& out, const Value& value);
// The lines of a non-empty mapping or list as they stand under a mapping key at
// `key_indent` columns (the key's own line not included); for Value::Block. Anything else
// gives no lines.
std::string EmitNested(const Value& value, int key_indent);
// Appends the same lines to `out`.
void EmitNestedTo(std::string& out, const Value& value, int key_indent);
// The same for an nlohmann value, by way of FromNlohmann.
std::string Emit(const nlohmann::json& value);

// Natural order of mapping keys: digit runs compare by value, so "node2" < "node10".
bool NaturalLess(std::string_view a, std::string_view b);
// The same as a three-way result: negative, zero (the same code points) or positive.
int NaturalCompare(std::string_view a, std::string_view b);

// The shortest text that reads back as `v`: plain decimal for decimal exponents from -4
// to 5, otherwise exponent notation with a sign and at least two digits ("1e+06").
std::string FormatFloat(double v);
// Appends the same text to `out`.
void AppendFloat(std::string& out, double v);

// How a string scalar is written.
enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };

// Appends `s` as a double-quoted scalar: every character that is not printable, and the
// line breaks other than the line feed, escaped; bytes that are not UTF-8 become U+FFFD.
void AppendDoubleQuoted(std::string& out, std::string_view s);

// The style Emit chooses for a string in block context (`as_key` for a mapping key).
ScalarStyle ChooseStyle(std::string_view s, bool as_key);

// True when a plain scalar with this text would be read as something other than a
// string by a YAML 1.1 or 1.2 reader (numbers, booleans old and new, nulls, time stamps,
// sexagesimal numbers, merge and value keys).
bool ResolvesToNonString(std::string_view s);

}  // namespace trelvix::yaml
