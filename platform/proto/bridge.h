#pragma once

// The bridge to libprotobuf's generic machinery: it loads the registered file descriptors
// into a descriptor pool and runs the generic deterministic encoder, merge and removal of
// unknown fields on dynamic messages of the registered type.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::proto {

// Appends the generic deterministic encoding of the message `full_name` (given in our
// encoding) to `buf`.
Result<std::vector<std::uint8_t>> GenericMarshal(std::string_view full_name,
                                                 std::vector<std::uint8_t> buf,
                                                 std::span<const std::uint8_t> encoded);
// The generic merge of `src` into `dst`, both encoded; returns the encoded result.
Result<std::vector<std::uint8_t>> GenericMerge(std::string_view full_name,
                                               std::span<const std::uint8_t> dst,
                                               std::span<const std::uint8_t> src);
// The encoding without unknown fields.
Result<std::vector<std::uint8_t>> GenericDiscardUnknown(std::string_view full_name,
                                                        std::span<const std::uint8_t> encoded);

}  // namespace trelvix::proto
