#pragma once

// Values as a real server's Go JSON encoder writes them: what it stores, and what a JSON
// patch compares against.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace trelvix::devserver {

// A string in double quotes: \b \f \n \r \t \" \\ short, other controls and the HTML
// characters < > & as \u00xx, and the line separators U+2028 and U+2029 as \u2028, \u2029.
std::string GoJsonString(std::string_view s);
// The length of GoJsonString(s), without writing it.
size_t GoJsonStringSize(std::string_view s);
// Shortest digits, in exponent form outside [1e-6, 1e21), a negative exponent without a
// leading zero (1e-7).
std::string GoJsonFloat(double d);
// The length of the compact encoding of `value`.
size_t GoJsonSize(const nlohmann::json& value);

}  // namespace trelvix::devserver
