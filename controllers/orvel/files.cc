#include "controllers/orvel/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

namespace trelvix::controllers::orvel {
namespace {

struct SystemCallDetail final : ErrorDetail {
  explicit SystemCallDetail(int e) : err(e) {}
  int err;
};

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error::WithDetail(fmt::format("{} {}: {}", op, path, std::strerror(err)),
                           std::make_shared<const SystemCallDetail>(err));
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdot = 0;  // leading ".." elements of a relative path that cannot be resolved
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > dotdot) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdot;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

Status CheckPathElement(std::string_view what, std::string_view value) {
  if (value.empty() || value == "." || value == ".." || value.find('/') != std::string_view::npos ||
      value.find('\0') != std::string_view::npos) {
    return Failf("invalid {} {:?}: must be a single path element", what, std::string(value));
  }
  return {};
}

Status CheckFQDN(std::string_view fqdn) {
  const std::string quoted = fmt::format("{:?}", std::string(fqdn));
  if (fqdn.empty() || fqdn == "." || fqdn == "..") {
    return Failf("invalid node fqdn {}: must name a file of its own", quoted);
  }
  if (fqdn.find('/') != std::string_view::npos || fqdn.find('\0') != std::string_view::npos) {
    return Failf("invalid node fqdn {}: a file name cannot hold a slash or a NUL byte", quoted);
  }
  constexpr size_t kExtension = sizeof(".yaml") - 1;
  if (fqdn.size() + kExtension > NAME_MAX) {
    return Failf("invalid node fqdn {}: {} bytes, its file name would exceed {} bytes", quoted,
                 fqdn.size(), NAME_MAX);
  }
  return {};
}

namespace {

constexpr size_t kRandomSuffix = sizeof(".tmp-0123456789abcdef") - 1;

// What the temporary names of a file name start with. A long file name (a node FQDN may
// have 250 bytes) must not fail only because of the suffix: its name part is shortened so
// that the temporary name stays within NAME_MAX.
std::string_view TemporaryStem(std::string_view name) {
  if (name.size() + kRandomSuffix > NAME_MAX && name.size() <= NAME_MAX) {
    return name.substr(0, NAME_MAX - kRandomSuffix);
  }
  return name;
}

bool IsRandomSuffix(std::string_view s) {
  if (s.size() != kRandomSuffix || !s.starts_with(".tmp-")) return false;
  return std::all_of(s.begin() + 5, s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool HasTemporaryForm(std::string_view entry) {
  return entry.ends_with(".tmp") || (entry.size() >= kRandomSuffix &&
                                     IsRandomSuffix(entry.substr(entry.size() - kRandomSuffix)));
}

std::string TemporaryName(const std::string& path) {
  // 64 random bits: a second writer of the same directory (another replica, another
  // process) never picks the same name, and creation is exclusive besides.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::string_view dir = std::string_view(path).substr(0, base);
  return fmt::format("{}{}.tmp-{:016x}", dir, TemporaryStem(std::string_view(path).substr(base)),
                     gen());
}

}  // namespace

bool IsTemporaryNameOf(std::string_view entry, std::string_view name) {
  if (entry.size() == name.size() + 4 && entry.starts_with(name) && entry.ends_with(".tmp")) {
    return true;
  }
  if (entry.size() < kRandomSuffix) return false;
  const size_t stem = entry.size() - kRandomSuffix;
  return IsRandomSuffix(entry.substr(stem)) && entry.substr(0, stem) == TemporaryStem(name);
}

static_assert(AT_FDCWD == -100, "Dir::kCwd stands for AT_FDCWD");

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Dir::Dir(Dir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dev_(std::exchange(other.dev_, 0)),
      ino_(std::exchange(other.ino_, 0)),
      link_(std::exchange(other.link_, Link{})) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    dev_ = std::exchange(other.dev_, 0);
    ino_ = std::exchange(other.ino_, 0);
    link_ = std::exchange(other.link_, Link{});
  }
  return *this;
}

std::string Dir::PathOf(std::string_view name) const {
  if (path_.empty() || path_ == ".") return std::string(name);
  std::string out;
  out.reserve(path_.size() + 1 + name.size());
  out.append(path_);
  if (path_.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Dir Dir::Cwd() { return Dir(kCwd, ""); }

bool Dir::PathLeadsHere() const {
  if (fd_ < 0 || ino_ == 0) return false;
  // The last entry is not followed: a link put in the directory's place, even one that leads
  // to it, is another user's as often as not, and is judged as at the start.
  struct stat at{};
  if (::lstat(path_.c_str(), &at) != 0) return false;
  if (link_.ino == 0) {
    if (!S_ISDIR(at.st_mode) || at.st_dev != dev_ || at.st_ino != ino_) return false;
  } else {
    // Not its ctime, which a hard link to it or a chown to the same owner changes too. A link
    // made again in its place may get the same inode; what it says is read, then.
    if (!S_ISLNK(at.st_mode) || at.st_dev != link_.dev || at.st_ino != link_.ino ||
        at.st_uid != link_.uid) {
      return false;
    }
    char text[PATH_MAX];
    const size_t want = std::min(link_.target.size() + 1, sizeof text);
    const ssize_t n = ::readlink(path_.c_str(), text, want);
    if (n < 0 || static_cast<size_t>(n) != link_.target.size() ||
        link_.target.compare(0, link_.target.size(), text, static_cast<size_t>(n)) != 0) {
      return false;
    }
    if (::stat(path_.c_str(), &at) != 0 || at.st_dev != dev_ || at.st_ino != ino_) return false;
  }
  struct stat open{};
  return ::fstat(fd_, &open) == 0 && open.st_nlink > 0;
}

bool Dir::IsEntryOf(const Dir& parent, std::string_view name) const {
  if (fd_ < 0 || ino_ == 0 || !parent.is_open()) return false;
  const std::string n(name);
  struct stat st{};
  return ::fstatat(parent.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
         st.st_ino == ino_;
}

namespace {

// Directories are held as O_PATH descriptors: they serve only as the base of the *at calls,
// and need no read permission (a directory on the way may be mode 0711).
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// How often a name that came or went between two looks at it is looked at again.
constexpr int kRaces = 8;

// The process never changes its user: asked once.
uid_t Me() {
  static const uid_t me = ::geteuid();
  return me;
}

// The umask, asked once: the process never changes it. Read from /proc/self/status, since
// umask(2) can only tell it by setting it, and a file made by another thread meanwhile would
// get its mode whole; only without /proc is it asked so (the first call is the start's).
mode_t Umask() {
  static const mode_t mask = [] {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buf[4096];
      ssize_t n;
      do {
        n = ::read(fd, buf, sizeof buf - 1);
      } while (n < 0 && errno == EINTR);
      ::close(fd);
      if (n > 0) {
        buf[n] = '\0';
        if (const char* at = std::strstr(buf, "\nUmask:"); at != nullptr) {
          char* end = nullptr;
          const unsigned long v = std::strtoul(at + 7, &end, 8);
          if (end != at + 7 && v <= 0777) return static_cast<mode_t>(v);
        }
      }
    }
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return mask;
}

// The modes of what the controller makes, the umask taken off here as well as by the kernel:
// under a default ACL the kernel takes the mode alone off what the ACL gives, and ignores the
// umask, so that an ACL entry that lets others write would make every document writable by
// them. So made, the mask and other entries of an inherited ACL grant no more than the mode.
mode_t FileMode() { return 0666 & ~Umask(); }
mode_t DirMode() { return 0755 & ~Umask(); }

// Runs a reentrant lookup, `get(buffer, size)` returning its error, with a buffer grown
// until the entry fits.
template <typename Get>
int Lookup(std::string& buf, Get get) {
  if (buf.empty()) buf.resize(16384);
  for (;;) {
    const int err = get(buf.data(), buf.size());
    if (err != ERANGE || buf.size() >= (1u << 24)) return err;
    buf.resize(buf.size() * 2);
  }
}

std::string OwnerName(uid_t uid) {
  std::string buf;
  passwd pw{};
  passwd* found = nullptr;
  if (Lookup(buf, [&](char* b, size_t n) { return ::getpwuid_r(uid, &pw, b, n, &found); }) == 0 &&
      found != nullptr) {
    return fmt::format("{} (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

std::string GroupName(gid_t gid) {
  std::string buf;
  group gr{};
  group* found = nullptr;
  if (Lookup(buf, [&](char* b, size_t n) { return ::getgrgid_r(gid, &gr, b, n, &found); }) == 0 &&
      found != nullptr) {
    return fmt::format("{} (gid {})", found->gr_name, gid);
  }
  return fmt::format("gid {}", gid);
}

// Whether a group is the running user's own private group.
enum class Private {
  kYes,
  kNo,
  kGroupsUnlisted,  // the user's, but the group database cannot be listed whole
  kUsersUnlisted,   // the user's, but the user database cannot be listed whole
};

// Whether the group is the running user's own private group: named as the user, the user's
// primary group, and no other user listed in any entry of that gid, as a member or by their
// primary group. Looking the gid up gives one entry, but a user gets every gid whose entries
// list them (a second line with the same gid, as groupadd -o makes): so both databases are
// read whole, and where they cannot be (no enumeration: the user's own entries are not among
// what they list, or the listing fails) no one else can be ruled out. Who else has a gid
// cannot always be listed: a group without members listed may still be another uid's, so no
// other group counts as private.
Private PrivateGroup(gid_t gid) {
  std::string buf;
  passwd pw{};
  passwd* me = nullptr;
  if (Lookup(buf, [&](char* b, size_t n) { return ::getpwuid_r(Me(), &pw, b, n, &me); }) != 0 ||
      me == nullptr || me->pw_gid != gid) {
    return Private::kNo;
  }
  const std::string name = me->pw_name;
  group gr{};
  group* first = nullptr;
  if (Lookup(buf, [&](char* b, size_t n) { return ::getgrgid_r(gid, &gr, b, n, &first); }) != 0 ||
      first == nullptr || name != first->gr_name) {
    return Private::kNo;
  }
  // The databases are read from their start: one reader at a time in this process.
  static std::mutex mu;
  std::lock_guard lock(mu);
  // An error that is not the list's end (ENOENT) leaves the rest of it unread.
  auto ended = [](int err) { return err == 0 || err == ENOENT; };
  bool named = false, alone = true, whole = true;
  ::setgrent();
  while (alone) {
    group* entry = nullptr;
    const int err = Lookup(buf, [&](char* b, size_t n) { return ::getgrent_r(&gr, b, n, &entry); });
    if (err != 0 || entry == nullptr) {
      whole = ended(err);
      break;
    }
    if (entry->gr_gid != gid) continue;
    named = named || name == entry->gr_name;
    for (char** m = entry->gr_mem; m != nullptr && *m != nullptr; ++m) {
      if (std::string_view(*m) != "root" && name != *m) alone = false;
    }
  }
  ::endgrent();
  if (!alone) return Private::kNo;
  if (!whole || !named) return Private::kGroupsUnlisted;
  bool listed = false;
  ::setpwent();
  while (alone) {
    passwd* other = nullptr;
    const int err = Lookup(buf, [&](char* b, size_t n) { return ::getpwent_r(&pw, b, n, &other); });
    if (err != 0 || other == nullptr) {
      whole = ended(err);
      break;
    }
    listed = listed || other->pw_uid == Me();
    if (other->pw_gid == gid && other->pw_uid != 0 && other->pw_uid != Me()) alone = false;
  }
  ::endpwent();
  if (!alone) return Private::kNo;
  if (!whole || !listed) return Private::kUsersUnlisted;
  return Private::kYes;
}

// Who but root and the running user can write the directory at `path` (what an fstat of it
// gave), one a line of the list: "every user", "group NAME (gid N), not your own private
// group" (or why the user's own cannot count), "user NAME (uid N)", the last two also from
// its ACL. With an ACL the group bits of the mode are its mask, without which no entry but
// the owner's writes.
std::vector<std::string> OtherWriters(const std::string& path, const struct stat& st) {
  std::vector<std::string> out;
  if (st.st_mode & S_IWOTH) out.emplace_back("every user");
  if (!(st.st_mode & S_IWGRP)) return out;
  auto group = [&out](gid_t gid) {
    const Private p = PrivateGroup(gid);
    if (p == Private::kNo) {
      out.push_back("group " + GroupName(gid) + ", not your own private group");
    } else if (p != Private::kYes) {
      out.push_back(fmt::format(
          "group {}, your primary group, but the {} database cannot be listed whole, so nobody "
          "else can be ruled out",
          GroupName(gid), p == Private::kGroupsUnlisted ? "group" : "user"));
    }
  };
  // An O_PATH descriptor reads no attribute; the path leads here, as no one else can change
  // the levels above it.
  std::string acl(4 + 8 * 32, '\0');
  ssize_t n = -1;
  for (;;) {
    n = ::lgetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    if (n < 0 && errno == ERANGE && acl.size() < (1u << 20)) {
      acl.resize(acl.size() * 4);
      continue;
    }
    break;
  }
  if (n < 0) {
    // No ACL (or none that this file system keeps): the group bits are the group's.
    if (errno == ENODATA || errno == ENOTSUP) {
      group(st.st_gid);
    } else {
      out.push_back(fmt::format("the users its ACL names (it cannot be read: {})",
                                std::strerror(errno)));
    }
    return out;
  }
  auto u32 = [&acl](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(acl[at + i]);
    return v;
  };
  const size_t len = static_cast<size_t>(n);
  if (len < 4 || (len - 4) % 8 != 0 || u32(0) != 2) {
    out.emplace_back("the users its ACL names (it cannot be read: an unknown format)");
    return out;
  }
  for (size_t at = 4; at < len; at += 8) {
    const uint32_t tag_perm = u32(at);
    const uint32_t tag = tag_perm & 0xffff, perm = tag_perm >> 16, id = u32(at + 4);
    if (!(perm & 2)) continue;
    if (tag == 2) {  // a named user
      if (id != 0 && id != Me()) out.push_back("user " + OwnerName(id));
    } else if (tag == 4) {  // the owning group
      group(st.st_gid);
    } else if (tag == 8) {  // a named group
      group(id);
    }
  }
  return out;
}

std::string_view KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a directory";
}

// The names of an open directory, those that `keep` accepts, sorted; the descriptor is
// closed. Read with getdents64 itself: a DIR stream would cost a check of the descriptor's
// flags and an allocation on every listing.
template <typename Keep>
Result<std::vector<std::string>> ReadNames(int fd, const std::string& path, Keep keep) {
  alignas(8) char buf[32768];
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buf + at);
      at += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name != "." && name != ".." && keep(name)) names.emplace_back(name);
    }
  }
  ::close(fd);
  if (err != 0) return std::unexpected(SysError("read", path, err));
  std::sort(names.begin(), names.end());
  return names;
}

// A descriptor for reading the entries of an open directory, with an offset of its own.
int OpenForReading(const Dir& dir) {
  return ::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// What IsRefusal looks for.
const Error& RefusalSentinel() {
  static const Error sentinel = Error::Sentinel("the data directory is refused");
  return sentinel;
}
Error Refusal(const Error& err) { return Error::Derived(err.What(), RefusalSentinel()); }

Error NotOurs(const std::string& path, std::string_view what) {
  return Refusal(Error(fmt::format(
      "{} is {}, not a directory of this controller's: nothing was written or removed there", path,
      what)));
}

Result<std::string> ReadLinkAt(int dirfd, const std::string& name, const std::string& path,
                               size_t hint) {
  std::string text(std::max<size_t>(hint, 64) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dirfd, name.c_str(), text.data(), text.size());
    if (n < 0) return std::unexpected(SysError("readlink", path, errno));
    if (static_cast<size_t>(n) < text.size()) {
      text.resize(static_cast<size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

}  // namespace

bool IsRefusal(const Error& err) { return err.Is(RefusalSentinel()); }

int SystemErrorOf(const Error& err) {
  const auto* detail = err.As<SystemCallDetail>();
  return detail != nullptr ? detail->err : 0;
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    return std::unexpected(Error(fmt::format("getcwd: {}", std::strerror(errno))));
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cwd + "/" + path;
}

Result<Dir> OpenDataDir(const std::string& path) {
  // Judged from / like any other: the working directory's own path comes first.
  auto absolute = AbsolutePath(path);
  if (!absolute) return std::unexpected(absolute.error());
  std::string walk = std::move(*absolute);
  const uid_t me = Me();
  Umask();  // asked before any pass makes a file, in case it is asked through umask(2)
  auto trusted = [me](uid_t uid) { return uid == 0 || uid == me; };
  // `what` is "" for a directory; `could` what its owner could do to the data directory.
  auto refused = [](const std::string& part, std::string_view what, uid_t owner,
                    std::string_view could) {
    return std::unexpected(Refusal(Error(fmt::format(
        "{} is {}owned by {}, who could {}: use a directory that only you and root own", part,
        what, OwnerName(owner), could))));
  };
  auto could = [](bool last) { return last ? "replace what is in it" : "replace what follows it"; };
  // A directory above the data directory that others can write lets them rename what follows
  // it, unless the sticky bit keeps them to their own entries.
  auto writable = [](const std::string& part, const struct stat& st) -> Status {
    if (st.st_mode & S_ISVTX) return {};
    if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return {};
    const auto writers = OtherWriters(part, st);
    if (writers.empty()) return {};
    // One remedy for every writer named, so that following it is enough.
    const bool every = writers.front() == "every user";
    const std::string fix =
        !every ? fmt::format("chmod g-w {}", part)
               : fmt::format("chmod {1} {0} (or chmod +t {0}, as /tmp)", part,
                             writers.size() > 1 ? "go-w" : "o-w");
    return std::unexpected(Refusal(Error(fmt::format(
        "{} is writable by {} (mode {:o}, no sticky bit), who could replace what follows it: {}, "
        "or use a directory that only you and root can write",
        part, fmt::join(writers, ", "), st.st_mode & 07777, fix))));
  };

  // The directories from / down to where the walk is, each opened from the one above.
  struct Level {
    int fd;
    std::string path;
  };
  std::vector<Level> levels;
  struct Closer {
    std::vector<Level>& levels;
    ~Closer() {
      for (auto& l : levels) {
        if (l.fd >= 0) ::close(l.fd);
      }
    }
  } closer{levels};
  auto pop_to = [&levels](size_t n) {
    while (levels.size() > n) {
      ::close(levels.back().fd);
      levels.pop_back();
    }
  };

  // What is left to walk, the path's own last entry marked: where a link is found there, a
  // pass looks for that link (PathLeadsHere).
  struct Entry {
    std::string name;
    bool last = false;
  };
  std::deque<Entry> rest;
  for (auto& p : SplitPath(walk)) rest.push_back({std::move(p)});
  if (!rest.empty()) rest.back().last = true;
  Dir::Link last_link;
  const int root = ::open("/", kDirFlags);
  if (root < 0) return std::unexpected(SysError("open", "/", errno));
  levels.push_back({root, "/"});
  struct stat st{};
  if (::fstat(root, &st) != 0) return std::unexpected(SysError("stat", "/", errno));
  if (!trusted(st.st_uid)) {
    return refused("/", "", st.st_uid, could(rest.empty()));
  }
  if (!rest.empty()) {
    if (auto ok = writable("/", st); !ok) return std::unexpected(ok.error());
  }

  int links = 0, races = 0;
  while (!rest.empty()) {
    auto [name, last] = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      pop_to(std::max<size_t>(levels.size() - 1, 1));
      continue;
    }
    const Level& here = levels.back();
    const std::string part = here.path == "/" ? "/" + name : here.path + "/" + name;
    if (::fstatat(here.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(SysError("stat", part, errno));
      if (::mkdirat(here.fd, name.c_str(), DirMode()) != 0 &&
          (errno != EEXIST || ++races > kRaces)) {
        return std::unexpected(SysError("mkdir", part, errno));
      }
      rest.push_front({std::move(name), last});  // judged as it is now
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (!trusted(st.st_uid)) {
        return refused(part, "a symbolic link ", st.st_uid, "point it elsewhere");
      }
      if (++links > 40) {
        return std::unexpected(Error(fmt::format("{}: too many levels of symbolic links", path)));
      }
      auto target = ReadLinkAt(here.fd, name, part, static_cast<size_t>(st.st_size));
      if (!target) return std::unexpected(target.error());
      if (target->empty()) return std::unexpected(SysError("open", part, ENOENT));
      if (last) last_link = {st.st_dev, st.st_ino, st.st_uid, *target};
      auto parts = SplitPath(*target);
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_front({std::move(*it)});
      if (target->front() == '/') pop_to(1);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(
          Refusal(Error(fmt::format("{} is {}, not a directory", part, KindOf(st.st_mode)))));
    }
    const int fd = ::openat(here.fd, name.c_str(), kDirFlags);
    if (fd < 0) {
      // Replaced or removed since it was looked at: looked at again.
      if ((errno == ENOENT || errno == ENOTDIR || errno == ELOOP) && ++races <= kRaces) {
        rest.push_front({std::move(name), last});
        continue;
      }
      return std::unexpected(SysError("open", part, errno));
    }
    levels.push_back({fd, part});
    if (::fstat(fd, &st) != 0) return std::unexpected(SysError("stat", part, errno));
    if (!trusted(st.st_uid)) {
      return refused(part, "", st.st_uid, could(rest.empty()));
    }
    if (!rest.empty()) {
      if (auto ok = writable(part, st); !ok) return std::unexpected(ok.error());
    }
  }
  // What the last level is: with a walk that ended on "..", not the one stated last.
  if (::fstat(levels.back().fd, &st) != 0) {
    return std::unexpected(SysError("stat", levels.back().path, errno));
  }
  Dir out(levels.back().fd, path, st.st_dev, st.st_ino);
  out.link_ = last_link;
  levels.back().fd = -1;
  return out;
}

Result<Dir> OpenOwnDir(const Dir& parent, std::string_view name, bool create) {
  const std::string n(name);
  std::string path = parent.PathOf(name);
  for (int attempt = 0;; ++attempt) {
    const int fd = ::openat(parent.fd(), n.c_str(), kDirFlags);
    if (fd >= 0) {
      struct stat st{};
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(SysError("stat", path, err));
      }
      if (st.st_uid != Me()) {
        ::close(fd);
        return std::unexpected(NotOurs(path, "owned by " + OwnerName(st.st_uid)));
      }
      return Dir(fd, std::move(path), st.st_dev, st.st_ino);
    }
    const int err = errno;
    const bool again = attempt < kRaces;  // it came or went meanwhile
    if (err == ENOENT) {
      if (!create) return Dir(-1, std::move(path));
      if (::mkdirat(parent.fd(), n.c_str(), DirMode()) != 0 && errno != EEXIST) {
        return std::unexpected(SysError("mkdir", path, errno));
      }
      if (again) continue;
    } else if (err == ELOOP || err == ENOTDIR) {
      struct stat st{};
      if (::fstatat(parent.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::unexpected(NotOurs(path, KindOf(st.st_mode)));
        if (again) continue;
      } else if (errno == ENOENT && again) {
        continue;
      }
    }
    return std::unexpected(SysError("open", path, err));
  }
}

Result<std::vector<std::string>> ListTemporaryNames(const Dir& dir) {
  if (!dir.is_open()) return std::vector<std::string>{};
  const int fd = OpenForReading(dir);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(SysError("open", dir.path(), errno));
  }
  return ReadNames(fd, dir.path(), HasTemporaryForm);
}

Result<std::vector<std::string>> ListTemporaryNames(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(SysError("open", dir, errno));
  }
  return ReadNames(fd, dir, HasTemporaryForm);
}

Result<LinkRemoval> RemoveLinkTo(const Dir& dir, std::string_view name, const std::string& target) {
  const std::string n(name);
  // One byte more than the target: a longer text shows as a different length.
  std::string text(target.size() + 1, '\0');
  const ssize_t len = ::readlinkat(dir.fd(), n.c_str(), text.data(), text.size());
  if (len < 0) {
    if (errno == ENOENT) return LinkRemoval::kMissing;
    if (errno == EINVAL) return LinkRemoval::kOther;  // not a symbolic link
    return std::unexpected(SysError("readlink", dir.PathOf(name), errno));
  }
  if (static_cast<size_t>(len) != target.size() || text.compare(0, target.size(), target) != 0) {
    return LinkRemoval::kOther;
  }
  if (::unlinkat(dir.fd(), n.c_str(), 0) == 0) return LinkRemoval::kRemoved;
  if (errno == ENOENT) return LinkRemoval::kMissing;
  return std::unexpected(SysError("remove", dir.PathOf(name), errno));
}

Result<LinkRemoval> RemoveLinkTo(const std::string& path, const std::string& target) {
  return RemoveLinkTo(Dir::Cwd(), path, target);
}

Result<std::vector<std::string>> RemoveLinksToNothing(const Dir& dir,
                                                      const std::vector<std::string>& prefixes,
                                                      const Dir& base) {
  std::vector<std::string> removed;
  if (!dir.is_open()) return removed;
  auto names = ListDir(dir);
  if (!names) return std::unexpected(names.error());
  char text[PATH_MAX];
  for (const auto& name : *names) {
    const ssize_t n = ::readlinkat(dir.fd(), name.c_str(), text, sizeof text);
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT) continue;  // not a link, or gone
      return std::unexpected(SysError("readlink", dir.PathOf(name), errno));
    }
    if (static_cast<size_t>(n) == sizeof text) continue;  // no path is that long
    const std::string said(text, static_cast<size_t>(n));
    // Cleaned as the kernel resolves it below directories of this controller's own, so that
    // "../instances/../x" is not taken as leading into it.
    const std::string target = CleanPath(said);
    std::string rest;
    for (const auto& prefix : prefixes) {
      if (target.size() > prefix.size() && target.starts_with(prefix)) {
        rest = target.substr(prefix.size());
        break;
      }
    }
    if (rest.empty()) continue;
    if (base.is_open()) {
      struct stat st{};
      if (::fstatat(base.fd(), rest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected(SysError("stat", base.PathOf(rest), errno));
      }
    }
    auto gone = RemoveLinkTo(dir, name, said);
    if (!gone) return std::unexpected(gone.error());
    if (*gone == LinkRemoval::kRemoved) removed.push_back(name);
  }
  return removed;
}

Status AtomicWriteFile(const Dir& dir, std::string_view name, std::string_view bytes) {
  const std::string target(name);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = TemporaryName(target);
    fd = ::openat(dir.fd(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  FileMode());
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) {
      return std::unexpected(SysError("open", dir.PathOf(tmp), errno));
    }
  }
  Status result;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(SysError("write", dir.PathOf(tmp), errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (result && ::renameat(dir.fd(), tmp.c_str(), dir.fd(), target.c_str()) != 0) {
    result = std::unexpected(Error(fmt::format("rename {} {}: {}", dir.PathOf(tmp),
                                               dir.PathOf(target), std::strerror(errno))));
  }
  // After a successful rename the name is the file's.
  if (!result) ::unlinkat(dir.fd(), tmp.c_str(), 0);
  ::close(fd);
  return result;
}

Status AtomicWriteFile(const std::string& path, std::string_view bytes) {
  return AtomicWriteFile(Dir::Cwd(), path, bytes);
}

Status AtomicSymlink(const std::string& target, const Dir& dir, std::string_view name) {
  // What an interrupted replacement left is removed by the reconciler, which tells its own
  // leftovers from another writer's temporaries by their target.
  const std::string link(name);
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = TemporaryName(link);
    if (::symlinkat(target.c_str(), dir.fd(), tmp.c_str()) == 0) break;
    if (errno != EEXIST || attempt >= 8) {
      return std::unexpected(Error(
          fmt::format("symlink {} {}: {}", target, dir.PathOf(tmp), std::strerror(errno))));
    }
  }
  if (::renameat(dir.fd(), tmp.c_str(), dir.fd(), link.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return std::unexpected(Error(
        fmt::format("rename {} {}: {}", dir.PathOf(tmp), dir.PathOf(link), std::strerror(err))));
  }
  return {};
}

Status AtomicSymlink(const std::string& target, const std::string& link) {
  return AtomicSymlink(target, Dir::Cwd(), link);
}

Status MakeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(Error(fmt::format("mkdir {}: not a directory", path)));
  }
  const std::string clean = CleanPath(path);
  const size_t slash = clean.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirs(clean.substr(0, slash)); !parent) return parent;
  }
  if (::mkdir(clean.c_str(), DirMode()) != 0 && errno != EEXIST) {
    return std::unexpected(SysError("mkdir", clean, errno));
  }
  return {};
}

Result<std::vector<std::string>> ListDir(const Dir& dir, bool* missing) {
  if (missing != nullptr) *missing = false;
  const int fd = dir.is_open() ? OpenForReading(dir) : -1;
  if (fd < 0) {
    const int err = dir.is_open() ? errno : ENOENT;
    if (err == ENOENT && missing != nullptr) {
      *missing = true;
      return std::vector<std::string>{};
    }
    return std::unexpected(SysError("open", dir.path(), err));
  }
  return ReadNames(fd, dir.path(), [](std::string_view) { return true; });
}

Result<std::vector<std::string>> ListDir(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT && missing != nullptr) {
      *missing = true;
      return std::vector<std::string>{};
    }
    return std::unexpected(SysError("open", path, errno));
  }
  return ReadNames(fd, path, [](std::string_view) { return true; });
}

Status RemoveEntry(const Dir& dir, std::string_view name, bool allow_missing) {
  const std::string n(name);
  if (::unlinkat(dir.fd(), n.c_str(), 0) == 0) return {};
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(dir.fd(), n.c_str(), AT_REMOVEDIR) == 0) return {};
    err = errno;
  }
  if (err == ENOENT && allow_missing) return {};
  return std::unexpected(SysError("remove", dir.PathOf(name), err));
}

Status RemoveEntry(const std::string& path, bool allow_missing) {
  return RemoveEntry(Dir::Cwd(), path, allow_missing);
}

Status RemoveAll(const Dir& parent, std::string_view name) {
  const std::string n(name);
  std::string path = parent.PathOf(name);
  struct stat st{};
  if (::fstatat(parent.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysError("remove", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::openat(parent.fd(), n.c_str(), kDirFlags);
    if (fd < 0 && errno == ENOENT) return {};
    // Else not a directory any more (replaced meanwhile): removed as a file below.
    if (fd < 0 && errno != ENOTDIR && errno != ELOOP) {
      return std::unexpected(SysError("remove", path, errno));
    }
    if (fd >= 0) {
      const Dir dir(fd, path);
      auto names = ListDir(dir);
      if (!names) return std::unexpected(names.error());
      for (const auto& entry : *names) {
        if (auto r = RemoveAll(dir, entry); !r) return r;
      }
      if (::unlinkat(parent.fd(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return std::unexpected(SysError("remove", path, errno));
      }
      return {};
    }
  }
  if (::unlinkat(parent.fd(), n.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(SysError("remove", path, errno));
  }
  return {};
}

Status RemoveAll(const std::string& path) { return RemoveAll(Dir::Cwd(), path); }

namespace {

// Whether `uid` may write the directory of `st`, by its mode: the owner's bits, the group's for
// the user's primary group, the others'.
bool ModeLetsWrite(const struct stat& st, uid_t uid) {
  if (st.st_uid == uid) return (st.st_mode & S_IWUSR) != 0;
  if (st.st_mode & S_IWOTH) return true;
  if (!(st.st_mode & S_IWGRP)) return false;
  std::string buf;
  passwd pw{};
  passwd* found = nullptr;
  return Lookup(buf, [&](char* b, size_t n) { return ::getpwuid_r(uid, &pw, b, n, &found); }) ==
             0 &&
         found != nullptr && found->pw_gid == st.st_gid;
}

bool IsEmptyDirAt(const Dir& dir, const std::string& name) {
  const int fd =
      ::openat(dir.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  auto names = ReadNames(fd, dir.PathOf(name), [](std::string_view) { return true; });
  return names && names->empty();
}

}  // namespace

std::string RemovalStep(const Dir& dir, std::string_view name) {
  const std::string n(name);
  struct stat parent{}, entry{};
  if (::fstat(dir.fd(), &parent) != 0 ||
      ::fstatat(dir.fd(), n.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    return "remove it";  // gone meanwhile: the next pass finds the path free
  }
  const uid_t me = Me();
  // Removed, it could not be made again by this user either.
  if (::faccessat(dir.fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return fmt::format("root can replace it with a directory of {} (who cannot write {})",
                       OwnerName(me), dir.path());
  }
  // Why this user cannot remove it, or "" when it can.
  std::string why;
  if (me != 0 && (parent.st_mode & S_ISVTX) && parent.st_uid != me &&
             entry.st_uid != me) {
    why = fmt::format("the sticky bit of {} keeps others from it", dir.path());
  } else if (S_ISDIR(entry.st_mode) && me != 0 && entry.st_uid != me &&
             ::faccessat(dir.fd(), n.c_str(), W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) !=
                 0 &&
             !IsEmptyDirAt(dir, n)) {
    why = "what is in it is its owner's";
  }
  if (why.empty()) return "remove it";
  // Its owner can, where it may write the directory it is in.
  const uid_t owner = entry.st_uid;
  if (owner != 0 && owner != me && ModeLetsWrite(parent, owner)) {
    return fmt::format("its owner, {}, or root can remove it ({})", OwnerName(owner), why);
  }
  return fmt::format("root can remove it ({})", why);
}

bool IsMountRoot(const Dir& dir) {
  struct statx stx{};
  if (::statx(dir.fd(), "", AT_EMPTY_PATH, 0, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // Without that attribute: another file system than the directory above.
  struct stat here{}, above{};
  return ::fstat(dir.fd(), &here) == 0 && ::fstatat(dir.fd(), "..", &above, 0) == 0 &&
         (here.st_dev != above.st_dev || here.st_ino == above.st_ino);
}

}  // namespace trelvix::controllers::orvel
