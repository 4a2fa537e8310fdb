/*
 * Renders paths as dotted text and puts list indexes into copies of them.
 */
#include "utils/validate/path.h"

#include <fmt/format.h>

namespace trelvix::validate {

std::string Join(const Path& path) {
  if (path.empty()) return ".";
  std::string out;
  for (const auto& e : path.elems()) {
    out += '.';
    out += e;
  }
  return out;
}

Path LocalPath(const Path& path, std::size_t index) {
  if (path.empty()) return path;
  std::vector<std::string> elems = path.elems();
  // The early return above matters here: back() on an empty vector is undefined behaviour.
  std::string& last = elems.back();
  if (auto at = last.find("[]"); at != std::string::npos)
    last.replace(at, 2, fmt::format("[{}]", index));
  return Path(std::move(elems));
}

}  // namespace trelvix::validate
