#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace trelvix::kube::client {

// "2024-01-02T03:04:05Z", with optional fraction and a "Z" or "+hh:mm" offset.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace trelvix::kube::client
