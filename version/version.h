#pragma once

// The build's version values, fixed when the executable was configured.

#include <string>
#include <string_view>

namespace trelvix::version {

std::string_view Version();       // "0.1.1"
std::string_view Builder();       // who built it
std::string_view BuilderExtra();  // source and commit, or what the packager set
std::string_view BuildDate();     // RFC 1123 with numeric zone
// The compiler's release number without its name, e.g. "12.2.0".
std::string_view ToolchainVersion();
// The short commit the tree was configured from; empty outside a checkout.
std::string_view GitCommit();

// The executable's build information, one "key\tvalue" line each (path, toolchain, build
// type, commit when known).
std::string BuildInfo();

}  // namespace trelvix::version
