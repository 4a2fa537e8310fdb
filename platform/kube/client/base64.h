#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelvix::kube::client {

// Standard base64 with padding; line breaks are ignored. nullopt when malformed.
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);

}  // namespace trelvix::kube::client
