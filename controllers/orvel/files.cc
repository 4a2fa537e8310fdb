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
  if (fqdn.find('/') != std::string_view::npos || fqdn.find('\0') != std::string_view::npos) {
    return Failf("invalid node fqdn {:?}: a file name cannot hold a slash or a NUL byte",
                 std::string(fqdn));
  }
  return {};
}

namespace {

std::string TemporaryName(const std::string& path) {
  // 64 random bits: a second writer of the same directory (another replica, another
  // process) never picks the same name, and creation is exclusive besides.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string tmp = fmt::format("{}.tmp-{:016x}", path, gen());
  // A long file name (a node FQDN may have 253 bytes) must not fail only because of the
  // suffix: shorten the name part so the element stays within NAME_MAX. Any such name is
  // an orphan of the instance directory if the process dies before the rename.
  constexpr size_t kSuffix = sizeof(".tmp-0123456789abcdef") - 1;
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const size_t name = path.size() - base;
  if (name + kSuffix > NAME_MAX && name <= NAME_MAX) {
    tmp.erase(base + (NAME_MAX - kSuffix), name - (NAME_MAX - kSuffix));
  }
  return tmp;
}

}  // namespace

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
  // The fixed name older versions used; left behind by an interrupted replacement.
  if (::unlink((link + ".tmp").c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(SysError("remove", link + ".tmp", errno));
  }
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
    auto names = ListDir(path);
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names) {
      if (auto r = RemoveAll(path + "/" + n); !r) return r;
    }
    if (::rmdir(path.c_str()) != 0) return std::unexpected(SysError("remove", path, errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(SysError("remove", path, errno));
  }
  return {};
}

}  // namespace trelvix::controllers::orvel
