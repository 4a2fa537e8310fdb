#pragma once

// JSON patch (RFC 6902) applied to a stored object, with errors in the server's own words.

#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

// Applies the operations in order to `doc`; on an error `doc` may hold the operations before
// the failing one. The error text names the operation (counted from 1), its path and why.
Status ApplyJsonPatch(nlohmann::json& doc, const nlohmann::json& patch);

}  // namespace trelvix::devserver
