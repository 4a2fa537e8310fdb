/*
 * Exposes the version values from the configured header through one function each and joins some
 * of them into the build information text.
 */
#include "version/version.h"

#include "version/values.h"

namespace trelvix::version {

std::string_view Version() { return TRELVIX_VERSION_VALUE; }
std::string_view Builder() { return TRELVIX_BUILDER_VALUE; }
std::string_view BuilderExtra() { return TRELVIX_BUILDER_EXTRA_VALUE; }
std::string_view BuildDate() { return TRELVIX_BUILD_DATE_VALUE; }
std::string_view ToolchainVersion() { return TRELVIX_TOOLCHAIN_VALUE; }
std::string_view GitCommit() { return TRELVIX_GIT_COMMIT_VALUE; }

std::string BuildInfo() {
  std::string out = "path\ttrelvix\n";
  out += std::string("toolchain\t") + TRELVIX_TOOLCHAIN_ID_VALUE + " " + TRELVIX_TOOLCHAIN_VALUE +
         "\n";
  // Lines without a value are left out: an empty build type or commit adds no line, so readers
  // cannot count on either being there.
  if (std::string_view(TRELVIX_BUILD_TYPE_VALUE).size() > 0) {
    out += std::string("build\ttype=") + TRELVIX_BUILD_TYPE_VALUE + "\n";
  }
  if (!GitCommit().empty())
    out += std::string("build\tvcs.revision=") + TRELVIX_GIT_COMMIT_VALUE + "\n";
  return out;
}

}  // namespace trelvix::version
