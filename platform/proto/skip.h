#pragma once

#include <cstdint>
#include <span>

#include "platform/proto/errors.h"

namespace trelvix::proto {

// The skip routine of a proto file: the length of the unknown field that starts at data[0]
// (its tag included; a group up to and including its end tag). The caller checks the end
// against its own input.
Result<std::int64_t> Skip(std::span<const std::uint8_t> data, const FileErrors& errors);

}  // namespace trelvix::proto
