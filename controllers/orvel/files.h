#pragma once

// File-system side of the Divoz reconciler: path cleaning, the checks that keep outside
// names inside the data directory, the directories it may write in, and the atomic
// replacement of data files and links.
//
// Below the data directory nothing is reached by a path string: each directory is opened
// from its parent's descriptor without following a link, and files and links are made,
// renamed and removed relative to it, so that a name swapped for a link above never
// redirects a write or a removal. The functions that take a path instead follow links as
// the path's text says; they are for paths the caller trusts (tests, tools).

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::controllers::orvel {

// Lexical cleaning as Go's path.Clean does it: repeated and trailing slashes removed,
// "." elements dropped, ".." elements resolved; "" becomes ".".
std::string CleanPath(std::string_view path);

// `path` below the working directory when it is relative (not cleaned: a ".." after a link
// is not the level above it).
Result<std::string> AbsolutePath(const std::string& path);

// A namespace or object name used as one directory name: refused when empty, "." or "..",
// or when it holds a slash or a NUL byte. `what` names it in the error ("namespace").
Status CheckPathElement(std::string_view what, std::string_view value);

// A node FQDN used as a file name (with ".yaml" appended): refused when empty, "." or "..",
// when it holds a slash or a NUL byte, or when "<fqdn>.yaml" is longer than a file name
// may be (NAME_MAX, 255 bytes). The error names the FQDN.
Status CheckFQDN(std::string_view fqdn);

// An open directory (an O_PATH descriptor) and the path that names it in messages and in
// the paths formed below it. A Dir that is not open still has its path: the directory was
// missing where it was looked for. One opened by the functions below also knows its device
// and inode, which its descriptor keeps from being given to another file.
class Dir {
 public:
  Dir() = default;
  Dir(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}
  Dir(int fd, std::string path, dev_t dev, ino_t ino) noexcept
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~Dir();
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;

  bool is_open() const { return fd_ >= 0 || fd_ == kCwd; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // clean(path + "/" + name) for a single path element `name`.
  std::string PathOf(std::string_view name) const;

  // Whether the path still leads to this directory and it has not been removed: one lstat of
  // the path and one fstat of the descriptor. The path's last entry must be what OpenDataDir
  // found there: this directory, or the same link (its inode, owner and text as they were,
  // whatever else of its metadata changed), which must still lead here (a readlink and a stat
  // more). False for a Dir that is not open or does not know its inode.
  bool PathLeadsHere() const;
  // Whether the entry `name` of `parent` is this directory, no link followed: one fstatat.
  bool IsEntryOf(const Dir& parent, std::string_view name) const;

  // The working directory, where names are whole paths: what the path-taking functions use.
  static Dir Cwd();

 private:
  friend Result<Dir> OpenDataDir(const std::string& path);

  static constexpr int kCwd = -100;  // AT_FDCWD
  int fd_ = -1;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;  // 0: not known
  // The link that OpenDataDir found as the path's last entry: inode 0 when it was none.
  struct Link {
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    std::string target;  // what it says
  } link_;
};

// Opens the data directory `path` (a cleaned path; "." for the working directory), making
// the parts that are missing with mode 0755 less the umask (under a default ACL too, which
// then gives no more than that mode). Every directory and link from / down to it must be
// owned by root or the running user, who alone could replace what follows them, and no other
// user may write a directory above it (other write, group write by a group that is not the
// user's own private group, an ACL entry that grants write) unless it has the sticky bit, as
// /tmp has. The data directory itself is judged by its owner only: a pod's emptyDir is root's
// and mode 0777. A link on the way is followed, its target judged the same way. The error of
// a refused part names it, its owner or mode, and what to do.
Result<Dir> OpenDataDir(const std::string& path);
// Whether an error of OpenDataDir or OpenOwnDir refuses what is at the path (a part of another
// user's, a level others can write, something else than a directory, a link where a directory
// of the controller's belongs), rather than failing to reach or make it.
bool IsRefusal(const Error& err);
// The errno of the system call whose failure an error of these functions reports, or 0.
int SystemErrorOf(const Error& err);

// The directory `name` below `parent`, reached without following a link and owned by the
// running user: one of this controller's own. Made with mode 0755 less the umask (under a
// default ACL too) when missing and `create`; missing otherwise, a Dir that is not open. A
// link there, anything else than a directory, or a directory of another user's is refused
// (IsRefusal) with an error that names the path and says that nothing was written or removed
// there.
Result<Dir> OpenOwnDir(const Dir& parent, std::string_view name, bool create);

// What to do about the entry `name` of `dir` that OpenOwnDir refused: "remove it" when this
// user can, else who can and why this user cannot (the sticky bit of `dir`, another user's
// directory with entries that it cannot remove); in a `dir` it cannot write, root must put a
// directory of this user's there.
std::string RemovalStep(const Dir& dir, std::string_view name);

// Whether `dir` is the root of a mount: a volume mounted there.
bool IsMountRoot(const Dir& dir);

// Writes `bytes` to a temporary file beside `name` in `dir` (name + ".tmp-" + random hex,
// created exclusively, mode 0666 less the umask, under a default ACL too) and renames it over
// `name`. On failure the previous file stays as it was and the temporary file is removed.
// Errors name the paths.
Status AtomicWriteFile(const Dir& dir, std::string_view name, std::string_view bytes);

// Points the link `name` in `dir` at `target` through a temporary link named as above and a
// rename.
Status AtomicSymlink(const std::string& target, const Dir& dir, std::string_view name);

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
// when the directory does not exist (or is not open).
Result<std::vector<std::string>> ListTemporaryNames(const Dir& dir);
Result<std::vector<std::string>> ListTemporaryNames(const std::string& dir);

// What RemoveLinkTo found at the path.
enum class LinkRemoval {
  kRemoved,  // the link to the target, removed here
  kMissing,  // nothing there (also when it went between the check and the removal)
  kOther,    // something else, left alone
};

// Removes the entry `name` of `dir` when it is a symbolic link whose text is `target`.
Result<LinkRemoval> RemoveLinkTo(const Dir& dir, std::string_view name, const std::string& target);
Result<LinkRemoval> RemoveLinkTo(const std::string& path, const std::string& target);

// Removes the links of `dir` that lead below `base` to nothing: those whose text, cleaned,
// starts with one of `prefixes` (each ending in a slash) and whose rest names no entry of
// `base` (followed by no link at its end); every such link when `base` is not open. Anything
// else is left alone. The names removed, sorted.
Result<std::vector<std::string>> RemoveLinksToNothing(const Dir& dir,
                                                      const std::vector<std::string>& prefixes,
                                                      const Dir& base);

// mkdir -p with mode 0755 less the umask.
Status MakeDirs(const std::string& path);

// Names of the entries of a directory, sorted. A directory that is not open, or a path that
// does not exist, is an error unless `missing` is not null; then it is set, and none listed.
Result<std::vector<std::string>> ListDir(const Dir& dir, bool* missing = nullptr);
Result<std::vector<std::string>> ListDir(const std::string& path, bool* missing = nullptr);

// Removes a file, link or empty directory (never what a link points at); a missing entry is
// no failure when `allow_missing`.
Status RemoveEntry(const Dir& dir, std::string_view name, bool allow_missing);
Status RemoveEntry(const std::string& path, bool allow_missing);

// Removes an entry and, for a directory, everything in it, following no link; what
// disappears meanwhile counts as removed.
Status RemoveAll(const Dir& parent, std::string_view name);
Status RemoveAll(const std::string& path);

}  // namespace trelvix::controllers::orvel
