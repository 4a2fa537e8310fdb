#pragma once

// One level of the TOML template: the plain entries of a map (each after its option's usage
// comment), then its nested maps as tables named by the full key path.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "cli/generate.h"
#include "cli/generate_text.h"

namespace trelvix::cli {

// Whether the value is a map.
bool IsMap(const nlohmann::json& v);

// Writes `map` indented by two blanks per depth; `prefix` is the key path of the map
// followed by the delimiter ("" at the top).
void TomlOut(const GenSource& src, Printer& p, const nlohmann::json& map, std::string_view prefix,
             int depth);

}  // namespace trelvix::cli
