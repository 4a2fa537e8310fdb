#include "controllers/orvel/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <random>

namespace trelvix::controllers::orvel {
namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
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

Result<std::vector<std::string>> ListTemporaryNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return std::vector<std::string>{};
    return std::unexpected(SysError("open", dir, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (HasTemporaryForm(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Result<LinkRemoval> RemoveLinkTo(const std::string& path, const std::string& target) {
  // One byte more than the target: a longer text shows as a different length.
  std::string text(target.size() + 1, '\0');
  const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  if (n < 0) {
    if (errno == ENOENT) return LinkRemoval::kMissing;
    if (errno == EINVAL) return LinkRemoval::kOther;  // not a symbolic link
    return std::unexpected(SysError("readlink", path, errno));
  }
  if (static_cast<size_t>(n) != target.size() || text.compare(0, target.size(), target) != 0) {
    return LinkRemoval::kOther;
  }
  if (::unlink(path.c_str()) == 0) return LinkRemoval::kRemoved;
  if (errno == ENOENT) return LinkRemoval::kMissing;
  return std::unexpected(SysError("remove", path, errno));
}

Status AtomicWriteFile(const std::string& path, std::string_view bytes) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = TemporaryName(path);
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) return std::unexpected(SysError("open", tmp, errno));
  }
  Status result;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(SysError("write", tmp, errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0) {
    result =
        std::unexpected(Error(fmt::format("rename {} {}: {}", tmp, path, std::strerror(errno))));
  }
  if (!result) ::unlink(tmp.c_str());  // after a successful rename the name is the file's
  ::close(fd);
  return result;
}

Status AtomicSymlink(const std::string& target, const std::string& link) {
  // What an interrupted replacement left is removed by the reconciler, which tells its own
  // leftovers from another writer's temporaries by their target.
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = TemporaryName(link);
    if (::symlink(target.c_str(), tmp.c_str()) == 0) break;
    if (errno != EEXIST || attempt >= 8) {
      return std::unexpected(
          Error(fmt::format("symlink {} {}: {}", target, tmp, std::strerror(errno))));
    }
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(Error(fmt::format("rename {} {}: {}", tmp, link, std::strerror(err))));
  }
  return {};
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
  if (::mkdir(clean.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(SysError("mkdir", clean, errno));
  }
  return {};
}

Result<std::vector<std::string>> ListDir(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT && missing != nullptr) {
      *missing = true;
      return std::vector<std::string>{};
    }
    return std::unexpected(SysError("open", path, errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Status RemoveEntry(const std::string& path, bool allow_missing) {
  if (::unlink(path.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
    err = errno;
  }
  if (err == ENOENT && allow_missing) return {};
  return std::unexpected(SysError("remove", path, err));
}

Status RemoveAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SysError("remove", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    bool missing = false;
    auto names = ListDir(path, &missing);
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names) {
      if (auto r = RemoveAll(path + "/" + n); !r) return r;
    }
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(SysError("remove", path, errno));
    }
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(SysError("remove", path, errno));
  }
  return {};
}

}  // namespace trelvix::controllers::orvel
