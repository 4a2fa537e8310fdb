#pragma once

// Pieces of the JSON writer: Go-compatible string escaping, base64, and the compaction of
// raw JSON values that are passed through.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::json {

// A JSON string: `<`, `>`, `&`, U+2028 and U+2029 escaped; invalid UTF-8 becomes U+FFFD.
void AppendString(std::string& out, std::string_view s);

// Standard base64 with padding.
void AppendBase64(std::string& out, std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);

// Checks that `raw` is one JSON value and appends it without insignificant white space,
// with the same escaping of `<`, `>` and `&` as AppendString.
Status AppendCompact(std::string& out, std::string_view raw);

}  // namespace trelvix::json
