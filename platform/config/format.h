#pragma once

// The configuration file formats and their readers and writers. Settings are an
// nlohmann::json object; readers lower-case every key (keys match without regard to case).
// Text-only formats (properties, dotenv, ini) read every value as a string; writers of those
// formats flatten nested objects into keys joined by the key delimiter.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::config {

enum class Format { kJson, kToml, kYaml, kProperties, kHcl, kDotenv, kIni };

// The twelve extensions, in the order a search tries them:
// json toml yaml yml properties props prop hcl tfvars dotenv env ini.
const std::vector<std::string>& SupportedExtensions();

// The format of an extension given without the dot (matched without regard to case).
std::optional<Format> FormatForExtension(std::string_view ext);

// Parses a whole file. `file_name` only names the source in errors, which read
// "<file>:<line>: <reason>" and are Is(ErrConfigParse()).
Result<nlohmann::json> Decode(Format format, std::string_view text, std::string_view file_name,
                              std::string_view key_delimiter = "-");

// Writes settings (an object) so that Decode of the same format reads them back. Keys and
// texts that are not valid UTF-8 are written with U+FFFD in place of the bad bytes; a key or
// value a format cannot carry is an error, never a changed value.
Result<std::string> Encode(Format format, const nlohmann::json& settings,
                           std::string_view key_delimiter = "-");

}  // namespace trelvix::config
