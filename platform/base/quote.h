#pragma once

// Go's %q form of a text, as our error and log texts quote values: in double quotes, with
// quote, backslash, \n, \t and \r escaped and other control bytes as \xNN. Bytes from 0x80
// on are kept as they are.

#include <string>
#include <string_view>

namespace trelvix {

std::string Quote(std::string_view text);

}  // namespace trelvix
