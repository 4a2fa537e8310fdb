#pragma once

// A request's target as Go's url.ParseRequestURI reads it, and the path and query the HTTP
// library is to read instead where it would read the target otherwise.

#include <string>
#include <string_view>

namespace trelvix::devserver {

enum class Target {
  kAsSent,   // the library reads the target as sent
  kRebuilt,  // it reads `rebuilt` instead
  kRefused,  // Go's server answers 400
};

// A path, `*`, or an absolute URI of any scheme (RFC 9112's absolute form), as current Go
// reads it: an authority Go's URL parser refuses, or a path with a `%` that starts no escape,
// is refused. The library is given a path and query: an absolute URI's (`/` for one without
// a path), with a `#` escaped, which Go keeps in the path and the library would cut off, and
// every `?` after the first.
Target ReadTarget(std::string_view target, std::string& rebuilt);

}  // namespace trelvix::devserver
