#pragma once

// File-system side of the Divoz reconciler: path cleaning, the checks that keep outside
// names inside the data directory, and the atomic replacement of data files and links.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::controllers::orvel {

// Lexical cleaning as Go's path.Clean does it: repeated and trailing slashes removed,
// "." elements dropped, ".." elements resolved; "" becomes ".".
std::string CleanPath(std::string_view path);

// A namespace or object name used as one directory name: refused when empty, "." or "..",
// or when it holds a slash or a NUL byte. `what` names it in the error ("namespace").
Status CheckPathElement(std::string_view what, std::string_view value);

// A node FQDN used as a file name (with ".yaml" appended): refused when empty, "." or "..",
// when it holds a slash or a NUL byte, or when "<fqdn>.yaml" is longer than a file name
// may be (NAME_MAX, 255 bytes). The error names the FQDN.
Status CheckFQDN(std::string_view fqdn);

// Writes `bytes` to a temporary file beside `path` (path + ".tmp-" + random hex, created
// exclusively, mode 0666 less the umask) and renames it over `path`. On failure the previous
// file stays as it was and the temporary file is removed.
Status AtomicWriteFile(const std::string& path, std::string_view bytes);

// Points `link` at `target` through a temporary link named as above and a rename.
Status AtomicSymlink(const std::string& target, const std::string& link);

// Whether the directory entry `entry` is a temporary name of the entry `name` beside it:
// name + ".tmp-" + 16 hex digits (for a long name with its name part shortened, as the two
// functions above form it), or the fixed name + ".tmp" that older versions used.
bool IsTemporaryNameOf(std::string_view entry, std::string_view name);

// The entries of a directory that have the form of a temporary name above, sorted; none
// when the directory does not exist.
Result<std::vector<std::string>> ListTemporaryNames(const std::string& dir);

// What RemoveLinkTo found at the path.
enum class LinkRemoval {
  kRemoved,  // the link to the target, removed here
  kMissing,  // nothing there (also when it went between the check and the removal)
  kOther,    // something else, left alone
};

// Removes `path` when it is a symbolic link whose text is `target`.
Result<LinkRemoval> RemoveLinkTo(const std::string& path, const std::string& target);

// mkdir -p with mode 0755 less the umask.
Status MakeDirs(const std::string& path);

// Names of the entries of a directory, sorted. `missing` is set (and no error returned)
// when the directory does not exist and `missing` is not null.
Result<std::vector<std::string>> ListDir(const std::string& path, bool* missing = nullptr);

// Removes a file, link or empty directory; a missing entry is no failure when `allow_missing`.
Status RemoveEntry(const std::string& path, bool allow_missing);

// Removes a directory and everything in it; what disappears meanwhile counts as removed.
Status RemoveAll(const std::string& path);

}  // namespace trelvix::controllers::orvel
