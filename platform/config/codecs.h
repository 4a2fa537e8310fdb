#pragma once

// The per-format readers and writers behind Decode and Encode (format.h).

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::config::internal {

// The parse error of a file: "<file>:<line>: <reason>", Is(ErrConfigParse()).
Error ParseFailure(std::string_view file, int line, std::string_view reason);

// The 1-based line of a byte offset in text.
int LineOf(std::string_view text, size_t offset);

// Shortest text of a float that reads back as the same float and still looks like one
// ("1.0", "2.5e+21"); "inf"/"nan" forms are the caller's.
std::string FloatText(double d);

Result<nlohmann::json> DecodeJson(std::string_view text, std::string_view file);
Result<std::string> EncodeJson(const nlohmann::json& settings);
Result<nlohmann::json> DecodeToml(std::string_view text, std::string_view file);
Result<std::string> EncodeToml(const nlohmann::json& settings);
Result<nlohmann::json> DecodeYaml(std::string_view text, std::string_view file);
Result<std::string> EncodeYaml(const nlohmann::json& settings);
Result<nlohmann::json> DecodeProperties(std::string_view text, std::string_view file);
Result<std::string> EncodeProperties(const nlohmann::json& settings, std::string_view delim);
Result<nlohmann::json> DecodeHcl(std::string_view text, std::string_view file);
Result<std::string> EncodeHcl(const nlohmann::json& settings);
Result<nlohmann::json> DecodeDotenv(std::string_view text, std::string_view file);
Result<std::string> EncodeDotenv(const nlohmann::json& settings, std::string_view delim);
Result<nlohmann::json> DecodeIni(std::string_view text, std::string_view file);
Result<std::string> EncodeIni(const nlohmann::json& settings, std::string_view delim);

}  // namespace trelvix::config::internal
