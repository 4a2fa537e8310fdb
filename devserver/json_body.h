#pragma once

// Request bodies read the way a real API server's JSON decoder reads them, and numbers in the
// form a stored object is read back in.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

struct DecodedBody {
  nlohmann::json value;
  // Paths ("spec.ports[0].name") of member names given twice, in the order met; the last of
  // the values is the one kept.
  std::vector<std::string> duplicate_fields;
};

// Numbers become integers when they are written as int64 integers and doubles otherwise;
// bytes that are not UTF-8 and lone surrogate escapes become U+FFFD, in names and values.
// Syntax errors, numbers beyond the double range and nesting deeper than 2000 levels are
// refused.
Result<DecodedBody> DecodeJsonBody(std::string_view text);

// Whether schema validation takes a number for `type: integer`: an integer, or a double with
// an integral value that a double holds exactly (|v| < 2^53).
bool IsIntegerValue(const nlohmann::json& v);

// A real server stores objects as JSON, where an integral double is written without a
// fraction and read back as an integer: doubles with integral values in the int64 range
// become integers (-0.0 becomes 0).
void ToStoredNumbers(nlohmann::json& value);

}  // namespace trelvix::devserver
