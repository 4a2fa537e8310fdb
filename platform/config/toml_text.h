#pragma once

// TOML's quoting, shared by the settings writer and the configuration file template.

#include <string>
#include <string_view>

namespace trelvix::config {

// A text as a TOML basic string: quote, backslash and control characters escaped, the rest
// (valid UTF-8) as it is.
std::string TomlString(std::string_view text);

// A key as TOML reads it back: bare when it is only letters, digits, "_" and "-", else a
// basic string (a bare dot or quote would be read as a path or not at all).
std::string TomlKey(std::string_view key);

}  // namespace trelvix::config
