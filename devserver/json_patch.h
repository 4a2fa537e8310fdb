#pragma once

// JSON patches applied as a real API server applies them. Its patch library departs from
// RFC 6902 in places, and clients see those answers: negative indices count from the end,
// indices are read as Go's strconv.Atoi reads them ("01", "+1"), an unknown escape ("~2")
// stays as written, a missing "value" is null, a missing member reads as null (for test and
// copy), replace adds a missing member, a test compares scalars as written ("8080.0" is not
// 8080), a test without "value" passes on a null stored before the patch but not on one the
// patch put in, and the whole document is reached only by replace and test.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

// The most operations a real server applies from one JSON patch; past it, 413.
inline constexpr size_t kMaxJsonPatchOperations = 10000;
// The most bytes the copy operations of one patch may add, as on a real server: twice what
// its storage takes in one object.
inline constexpr size_t kMaxJsonPatchCopyBytes = 3 * 1024 * 1024;

class JsonPatch {
 public:
  // Reads a patch from the request body. `strict` is for fieldValidation Strict and Warn
  // (the default), under which a real server first decodes the operations strictly. What
  // cannot be read is answered by Apply, which a real server reaches after finding the object.
  static JsonPatch Read(std::string_view text, bool strict);
  // A patch already parsed (in-process callers), read from its own encoding, not strictly.
  static JsonPatch Of(const nlohmann::json& operations);

  // Under `strict`: members an operation does not have and members given twice, in the order
  // met, as a real server words them (`json patch unknown field "[0].x"`).
  const std::vector<std::string>& strict_errors() const { return strict_errors_; }

  // Applies every operation to `doc`, or none. The errors are API errors: 400 for a patch
  // that cannot be read, 413 past kMaxJsonPatchOperations, 422 for an operation that fails,
  // with the library's text as the cause.
  Status Apply(nlohmann::json& doc) const;

 private:
  // The operations with their scalars as written (see the .cc), nulls as null.
  std::vector<nlohmann::json> ops_;
  std::vector<std::string> strict_errors_;
  std::optional<Error> read_error_;
};

}  // namespace trelvix::devserver
