#pragma once

// Lenient conversions of a stored value to the typed getters' types. A value that cannot be
// read as the type gives that type's zero value; nothing here fails.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace trelvix::config {

// Texts as they are; booleans "true"/"false"; numbers in decimal without exponent;
// null, lists and objects "".
std::string ToString(const nlohmann::json& v);

// Booleans; numbers other than 0; texts 1 t T TRUE true True (0 f F FALSE false False false).
bool ToBool(const nlohmann::json& v);

// Whole numbers; floats truncated; booleans 1/0; texts in decimal or with a 0x, 0o, 0b or 0
// (octal) prefix, a trailing ".0" fraction allowed.
int64_t ToInt(const nlohmann::json& v);

double ToFloat(const nlohmann::json& v);

// Texts in the duration form ("5m", "1h30m", "90s", "1.5h", "300ms"); a text without a unit
// and any number as nanoseconds.
std::chrono::nanoseconds ToDuration(const nlohmann::json& v);
// The same reading, but nullopt where ToDuration gives zero for a value it cannot read, so
// that a caller can tell "0s" from "bad".
std::optional<std::chrono::nanoseconds> ReadDuration(const nlohmann::json& v);

// Lists element by element (ToString); a text split at white space; otherwise empty.
std::vector<std::string> ToStringSlice(const nlohmann::json& v);

}  // namespace trelvix::config
