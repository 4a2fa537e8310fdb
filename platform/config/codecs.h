#pragma once

// The per-format readers and writers behind Decode and Encode (format.h).

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::config::internal {

// The parse error of a file: "<file>:<line>: <reason>", Is(ErrConfigParse()).
Error ParseFailure(std::string_view file, int line, std::string_view reason);

// The 1-based line of a byte offset in text.
int LineOf(std::string_view text, size_t offset);

enum class NumberKind { kInteger, kFloat };

// The parse error of a well-formed number that no value of its kind holds, naming the key
// when it is known: "<file>:<line>: key "a.b[2]": integer <text> does not fit in 64 bits" or
// "...: number <text> does not fit in a double".
Error NumberOutOfRange(std::string_view file, int line, std::optional<std::string_view> path,
                       std::string_view text, NumberKind kind);

// A whole number from its digits (no sign or base prefix), negated when `negative`: int64, or
// uint64 above that range (as the JSON reader keeps it); nullopt when it fits neither or the
// digits are not all of the base.
std::optional<nlohmann::json> WholeNumber(std::string_view digits, int base, bool negative);

// The double nearest to a well-formed decimal number (sign, digits, point, exponent), as
// strtod rounds it: below the smallest subnormal it is zero. nullopt when the number is beyond
// the largest double.
std::optional<double> DecimalNumber(std::string_view text);

// The path of the first value or key for which `bad` holds, in the form errors name keys
// ("a.b[2]"); `value` is null when the key itself is bad.
struct Spot {
  std::string path;
  const nlohmann::json* value;
};
std::optional<Spot> FindBad(const nlohmann::json& settings,
                            const std::function<bool(const nlohmann::json&)>& bad_value,
                            const std::function<bool(const std::string&)>& bad_key = {});

// An infinity or NaN, which JSON and HCL have no form for.
bool NotFinite(const nlohmann::json& v);

// Shortest text of a float that reads back as the same float and still looks like one
// ("1.0", "2.5e+21"); infinities and NaN are "inf", "-inf" and "nan", for messages (each
// format writes them its own way).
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
