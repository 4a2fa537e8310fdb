#include "controllers/orvel/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace trelvix::controllers::orvel {
namespace {

TEST(CleanPath, MatchesLexicalCleaning) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"/a/./b", "/a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"a/b/../../..", ".."},
      {"/tmp/x/instances/ns/n/.yaml", "/tmp/x/instances/ns/n/.yaml"},
      {"/instances", "/instances"},
      {"data/", "data"},
      {"./x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(PathChecks, RefuseNamesThatLeaveTheirDirectory) {
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3)}) {
    auto r = CheckPathElement("namespace", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().What().find("namespace"), std::string::npos);
  }
  for (const char* ok : {"default", "a.b", "...", "x-1"}) EXPECT_TRUE(CheckPathElement("name", ok));
}

TEST(PathChecks, FqdnMustNameAFileOfItsOwn) {
  const struct {
    std::string fqdn;
    bool ok;
  } cases[] = {
      {"db-0.shop.svc", true},
      {"...", true},  // "....yaml" is a file like any other
      {".hidden", true},
      {"", false},  // would be the hidden ".yaml" of no node
      {".", false},
      {"..", false},  // would be "...yaml"
      {"../../etc/x", false},
      {"x/y", false},
      {std::string("a\0", 2), false},
      {std::string(250, 'f'), true},  // "<fqdn>.yaml" has 255 bytes
      {std::string(251, 'f'), false},
      {std::string(253, 'f'), false},  // the longest a DNS name has
  };
  for (const auto& c : cases) {
    auto r = CheckFQDN(c.fqdn);
    EXPECT_EQ(bool(r), c.ok) << c.fqdn.size() << " " << c.fqdn;
    if (r) continue;
    EXPECT_TRUE(r.error().What().starts_with("invalid node fqdn \"")) << r.error().What();
    if (c.fqdn.find('\0') == std::string::npos) {
      EXPECT_NE(r.error().What().find("\"" + c.fqdn + "\""), std::string::npos) << r.error().What();
    }
  }
}

// Lowers the file size limit for regular files written while it lives, so that a write
// fails with EFBIG (the signal that would go with it is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trelvix-files-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { ASSERT_TRUE(RemoveAll(dir_)); }
  static std::string Read(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(FilesTest, WriteReplacesAndLeavesNoTemporary) {
  const std::string p = dir_ + "/a.yaml";
  ASSERT_TRUE(AtomicWriteFile(p, "one"));
  ASSERT_TRUE(AtomicWriteFile(p, "two"));
  EXPECT_EQ(Read(p), "two");
  EXPECT_EQ(*ListDir(dir_), std::vector<std::string>{"a.yaml"});
}

// Another writer's temporary file, under the fixed name older versions used, is neither
// truncated nor taken over.
TEST_F(FilesTest, WriteLeavesAnotherWritersTemporaryAlone) {
  const std::string p = dir_ + "/a.yaml";
  std::ofstream(p + ".tmp") << "theirs, half written";
  ASSERT_TRUE(AtomicWriteFile(p, "mine"));
  EXPECT_EQ(Read(p), "mine");
  EXPECT_EQ(Read(p + ".tmp"), "theirs, half written");
}

// Two writers replacing one file: every read sees one writer's whole content.
TEST_F(FilesTest, ConcurrentWritersNeverMixOrTruncate) {
  const std::string p = dir_ + "/a.yaml";
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  ASSERT_TRUE(AtomicWriteFile(p, a));
  std::atomic<int> bad{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 200; ++i) {
      if (!AtomicWriteFile(p, content)) ++bad;
      const std::string got = Read(p);
      if (got != a && got != b) ++bad;
    }
  };
  {
    std::jthread t1(writer, a), t2(writer, b);
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(*ListDir(dir_), std::vector<std::string>{"a.yaml"});
}

TEST_F(FilesTest, ModesAreReducedByTheUmask) {
  const mode_t old = umask(027);
  ASSERT_TRUE(MakeDirs(dir_ + "/x/y"));
  ASSERT_TRUE(AtomicWriteFile(dir_ + "/x/y/f", "z"));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(stat((dir_ + "/x/y/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FilesTest, FailedWriteKeepsThePreviousFile) {
  const std::string p = dir_ + "/a.yaml";
  ASSERT_TRUE(AtomicWriteFile(p, "previous"));
  Status r;
  {
    FileSizeLimit limit(4);  // the write stops short, as on a full disk
    r = AtomicWriteFile(p, "new content");
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("write " + p + ".tmp-"), std::string::npos) << r.error().What();
  EXPECT_EQ(Read(p), "previous");
  EXPECT_EQ(*ListDir(dir_), std::vector<std::string>{"a.yaml"});
}

// A name that fits a directory entry is written even when the suffix of the temporary name
// would not fit: 250 bytes, the longest a 245-byte FQDN plus ".yaml" gives.
TEST_F(FilesTest, LongNamesThatFitAreWrittenAndLinked) {
  const std::string name = std::string(245, 'n') + ".yaml";
  const std::string p = dir_ + "/" + name;
  ASSERT_TRUE(AtomicWriteFile(p, "one")) << AtomicWriteFile(p, "one").error().What();
  ASSERT_TRUE(AtomicWriteFile(p, "two"));
  EXPECT_EQ(Read(p), "two");
  const std::string link = dir_ + "/l" + std::string(250, 'l');
  ASSERT_TRUE(AtomicSymlink(p, link));
  EXPECT_EQ(Read(link), "two");
  EXPECT_EQ(*ListDir(dir_), (std::vector<std::string>{link.substr(dir_.size() + 1), name}));
}

TEST_F(FilesTest, WriteIntoMissingDirectoryFailsWithThePath) {
  auto r = AtomicWriteFile(dir_ + "/missing/a.yaml", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("missing/a.yaml.tmp"), std::string::npos);
}

// A temporary beside the link, of either form, may be another writer's on its way to a
// rename: replacing the link leaves it be (the reconciler removes its own leftovers).
TEST_F(FilesTest, SymlinkReplacesLinkAndLeavesTemporariesAlone) {
  const std::string link = dir_ + "/l.yaml";
  ASSERT_TRUE(AtomicSymlink("first", link));
  ASSERT_EQ(symlink("theirs", (link + ".tmp").c_str()), 0);
  ASSERT_EQ(symlink("theirs", (link + ".tmp-0123456789abcdef").c_str()), 0);
  ASSERT_TRUE(AtomicSymlink("second", link));
  char buf[64] = {};
  ASSERT_GT(readlink(link.c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "second");
  EXPECT_EQ(*ListDir(dir_),
            (std::vector<std::string>{"l.yaml", "l.yaml.tmp", "l.yaml.tmp-0123456789abcdef"}));
}

// Names around the 255-byte limit of a directory entry: each that fits is written and
// linked, replaced again, and leaves nothing beside it, also where the fixed ".tmp" name
// could not exist; a temporary name formed for it fits and is recognised as its own.
TEST_F(FilesTest, NameLengthsAroundTheLimit) {
  for (size_t len = 245; len <= 256; ++len) {
    SCOPED_TRACE(len);
    const std::string name = std::string(len - 5, 'd') + ".yaml";
    const std::string link_name = std::string(len - 5, 'l') + ".yaml";
    const std::string doc = dir_ + "/" + name, link = dir_ + "/" + link_name;
    const bool fits = len <= 255;
    for (const char* content : {"one", "two"}) {
      auto w = AtomicWriteFile(doc, content);
      auto l = AtomicSymlink(doc, link);
      ASSERT_EQ(bool(w), fits) << (w ? "" : w.error().What());
      ASSERT_EQ(bool(l), fits) << (l ? "" : l.error().What());
      if (!fits) {
        EXPECT_NE(w.error().What().find("File name too long"), std::string::npos);
        EXPECT_NE(l.error().What().find("File name too long"), std::string::npos);
      }
    }
    if (!fits) {
      EXPECT_TRUE(ListDir(dir_)->empty());
      continue;
    }
    EXPECT_EQ(Read(link), "two");
    EXPECT_EQ(*ListDir(dir_), (std::vector<std::string>{name, link_name}));

    // The temporary name of a write that fails, from its error text.
    Status failed;
    {
      FileSizeLimit limit(1);
      failed = AtomicWriteFile(doc, "three");
    }
    ASSERT_FALSE(failed);
    const std::string what = failed.error().What();
    const size_t at = what.find(dir_ + "/");
    ASSERT_NE(at, std::string::npos) << what;
    const size_t start = at + dir_.size() + 1;
    const std::string tmp = what.substr(start, what.find(':', start) - start);
    EXPECT_LE(tmp.size(), 255u) << tmp;
    EXPECT_TRUE(IsTemporaryNameOf(tmp, name)) << tmp;
    EXPECT_FALSE(IsTemporaryNameOf(tmp, link_name)) << tmp;
    ASSERT_TRUE(RemoveAll(doc) && RemoveAll(link));
  }
}

// Another user, to own what a row plants: only root can give a file away.
constexpr uid_t kNobody = 65534;
bool CanChown() { return ::geteuid() == 0; }

// An access ACL with one entry that gives `uid` the permissions `perm`, as
// `setfacl -m u:<uid>:<perm>` makes it on a directory of `mode` (the group bits become its
// mask). The kernel checks the form.
std::string AclBytes(mode_t mode, uid_t uid, uint16_t perm) {
  const uint16_t group = (mode >> 3) & 7;
  const std::pair<uint16_t, uint16_t> tags[] = {
      {0x01, (mode >> 6) & 7}, {0x02, perm}, {0x04, group}, {0x10, uint16_t(perm | group)},
      {0x20, mode & 7}};
  std::string acl;
  auto put = [&acl](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(char((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (auto [tag, p] : tags) {
    put(tag, 2);
    put(p, 2);
    put(tag == 0x02 ? uid : 0xffffffffu, 4);
  }
  return acl;
}
int PutAcl(const std::string& path, uid_t uid, uint16_t perm) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno;
  const std::string acl = AclBytes(st.st_mode & 0777, uid, perm);
  if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    return errno;
  }
  return 0;
}
void SetAcl(const std::string& path, uid_t uid, uint16_t perm) {
  const int err = PutAcl(path, uid, perm);
  ASSERT_EQ(err, 0) << path << ": " << std::strerror(err);
}
// Whether the file system of `dir` keeps ACLs.
bool AclsWork(const std::string& dir) {
  const std::string probe = dir + "/acl-probe";
  std::filesystem::create_directory(probe);
  const bool works = PutAcl(probe, kNobody, 5) == 0;
  std::filesystem::remove(probe);
  return works;
}

// The data directory's path is judged by who owns each directory and link on it, from / down,
// whatever their modes; what is missing is made. A refusal names the part, its owner and
// what to do, and makes nothing below it.
TEST_F(FilesTest, OpenDataDirJudgesThePathByItsOwners) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    bool needs_chown;
    std::function<std::string(const std::string&)> plant;  // returns the data directory
    std::string error;  // empty: opened; "<dir>" stands for the case's directory
    std::string opens;  // where the opened directory really is, when not the path itself
  };
  const std::vector<Case> cases = {
      {"missing levels are made", false,
       [](const std::string& d) { return d + "/a/b/data"; }, "", ""},
      {"a data directory of mode 0777 (an emptyDir)", false,
       [](const std::string& d) {
         fs::create_directory(d + "/open");
         fs::permissions(d + "/open", fs::perms::all);
         return d + "/open";
       },
       "", ""},
      {"a level of mode 0777 without the sticky bit", false,
       [](const std::string& d) {
         fs::create_directory(d + "/open");
         fs::permissions(d + "/open", fs::perms::all);
         return d + "/open/data";
       },
       "<dir>/open is writable by every user (mode 777, no sticky bit), who could replace what "
       "follows it: chmod o-w <dir>/open (or chmod +t <dir>/open, as /tmp), or use a directory "
       "that only you and root can write",
       ""},
      {"a level of mode 0777 whose group is another's", true,
       [](const std::string& d) {
         fs::create_directory(d + "/open");
         EXPECT_EQ(::chown((d + "/open").c_str(), 0, kNobody), 0);
         fs::permissions(d + "/open", fs::perms::all);
         return d + "/open/data";
       },
       "<dir>/open is writable by every user, group <group 65534>, not your own private group "
       "(mode 777, no sticky bit), who could replace what follows it: chmod go-w <dir>/open (or "
       "chmod +t <dir>/open, as /tmp), or use a directory that only you and root can write",
       ""},
      {"a level of mode 0777 whose ACL lets another user write", false,
       [](const std::string& d) {
         fs::create_directory(d + "/open");
         SetAcl(d + "/open", kNobody, 7);
         fs::permissions(d + "/open", fs::perms::all);
         return d + "/open/data";
       },
       "<dir>/open is writable by every user, user nobody (uid 65534) (mode 777, no sticky bit), "
       "who could replace what follows it: chmod go-w <dir>/open (or chmod +t <dir>/open, as "
       "/tmp), or use a directory that only you and root can write",
       ""},
      {"a level of mode 1777", false,
       [](const std::string& d) {
         fs::create_directory(d + "/tmp");
         fs::permissions(d + "/tmp", fs::perms::all | fs::perms::sticky_bit);
         return d + "/tmp/data";
       },
       "", ""},
      {"a level writable by another group", true,
       [](const std::string& d) {
         fs::create_directory(d + "/shared");
         EXPECT_EQ(::chown((d + "/shared").c_str(), 0, kNobody), 0);
         fs::permissions(d + "/shared", fs::perms::owner_all | fs::perms::group_all);
         return d + "/shared/data";
       },
       "<dir>/shared is writable by group <group 65534>, not your own private group (mode 770, "
       "no sticky bit), who could replace what follows it: chmod g-w <dir>/shared, or use a "
       "directory that only you and root can write",
       ""},
      {"a level whose ACL lets another user write", false,
       [](const std::string& d) {
         fs::create_directory(d + "/acl");
         SetAcl(d + "/acl", kNobody, 7);
         return d + "/acl/data";
       },
       "<dir>/acl is writable by user nobody (uid 65534) (mode 775, no sticky bit), who could "
       "replace what follows it: chmod g-w <dir>/acl, or use a directory that only you and root "
       "can write",
       ""},
      {"a level whose ACL mask keeps another user from writing", false,
       [](const std::string& d) {
         fs::create_directory(d + "/acl");
         SetAcl(d + "/acl", kNobody, 7);
         fs::permissions(d + "/acl", fs::perms::group_write, fs::perm_options::remove);
         return d + "/acl/data";
       },
       "", ""},
      {"a link to a directory of the user's", false,
       [](const std::string& d) {
         fs::create_directories(d + "/real");
         fs::create_directory_symlink(d + "/real", d + "/data");
         return d + "/data";
       },
       "", "/real"},
      {"a relative link that climbs", false,
       [](const std::string& d) {
         fs::create_directories(d + "/x/y");
         fs::create_directories(d + "/real");
         fs::create_directory_symlink("y/../../real", d + "/x/up");
         return d + "/x/up";
       },
       "", "/real"},
      {"a directory of another user's on the way", true,
       [](const std::string& d) {
         fs::create_directory(d + "/od");
         EXPECT_EQ(::chown((d + "/od").c_str(), kNobody, kNobody), 0);
         return d + "/od/data";
       },
       "<dir>/od is owned by nobody (uid 65534), who could replace what follows it: use a "
       "directory that only you and root own",
       ""},
      {"a data directory of another user's", true,
       [](const std::string& d) {
         fs::create_directory(d + "/theirs");
         EXPECT_EQ(::chown((d + "/theirs").c_str(), kNobody, kNobody), 0);
         return d + "/theirs";
       },
       "<dir>/theirs is owned by nobody (uid 65534), who could replace what is in it: use a "
       "directory that only you and root own",
       ""},
      {"a link of another user's on the way", true,
       [](const std::string& d) {
         fs::create_directory(d + "/real");
         fs::create_directory_symlink(d + "/real", d + "/ln");
         EXPECT_EQ(::lchown((d + "/ln").c_str(), kNobody, kNobody), 0);
         return d + "/ln/data";
       },
       "<dir>/ln is a symbolic link owned by nobody (uid 65534), who could point it elsewhere: "
       "use a directory that only you and root own",
       ""},
      {"a link of the user's into a directory of another user's", true,
       [](const std::string& d) {
         fs::create_directory(d + "/od");
         EXPECT_EQ(::chown((d + "/od").c_str(), kNobody, kNobody), 0);
         fs::create_directory_symlink(d + "/od", d + "/ln");
         return d + "/ln/data";
       },
       "<dir>/od is owned by nobody (uid 65534), who could replace what follows it", ""},
      {"a regular file on the way", false,
       [](const std::string& d) {
         std::ofstream(d + "/file") << "x";
         return d + "/file/data";
       },
       "<dir>/file is a regular file, not a directory", ""},
      {"a link loop", false,
       [](const std::string& d) {
         fs::create_directory_symlink(d + "/loop", d + "/loop");
         return d + "/loop/data";
       },
       "<dir>/loop/data: too many levels of symbolic links", ""},
  };
  const bool acls = AclsWork(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_chown && !CanChown()) {
      std::cout << "skipped \"" << c.name << "\": giving a file to another user needs root\n";
      continue;
    }
    if (c.name.find("ACL") != std::string::npos && !acls) {
      std::cout << "skipped \"" << c.name << "\": the file system of " << dir_
                << " keeps no ACL\n";
      continue;
    }
    const std::string d = dir_ + "/case" + std::to_string(&c - cases.data());
    fs::create_directory(d);
    const std::string data = c.plant(d);
    auto entries = [&d] {
      std::vector<std::string> out;
      for (const auto& e : fs::recursive_directory_iterator(d)) out.push_back(e.path());
      std::sort(out.begin(), out.end());
      return out;
    };
    const auto before = entries();
    auto opened = OpenDataDir(data);
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      std::string want = c.error;
      const group* nogroup = ::getgrgid(kNobody);
      for (auto [from, to] :
           {std::pair<std::string, std::string>{"<dir>", d},
            {"<group 65534>", nogroup != nullptr ? std::string(nogroup->gr_name) + " (gid 65534)"
                                                 : "gid 65534"}}) {
        for (size_t at; (at = want.find(from)) != std::string::npos;) {
          want.replace(at, from.size(), to);
        }
      }
      EXPECT_NE(opened.error().What().find(want), std::string::npos) << opened.error().What();
      EXPECT_EQ(entries(), before) << "made below a refused part";
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().What();
    EXPECT_EQ(opened->path(), data);
    struct stat got{}, want{};
    ASSERT_EQ(::fstat(opened->fd(), &got), 0);
    ASSERT_EQ(::stat((c.opens.empty() ? data : d + c.opens).c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
    EXPECT_TRUE(S_ISDIR(got.st_mode));
  }
}

// A default ACL, as `setfacl -d` makes it: entries of (tag, permissions, id), in the kernel's
// order.
std::string AclOf(const std::vector<std::tuple<uint16_t, uint16_t, uint32_t>>& entries) {
  std::string acl;
  auto put = [&acl](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) acl.push_back(char((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (auto [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return acl;
}
constexpr uint32_t kNoId = 0xffffffffu;

// Under a default ACL, above the data directory or on it, what the controller makes gets no
// more than 0755 or 0666 less the umask: an inherited entry that lets another user write (a
// named one, through the mask, or the other entry) lets them read at most, and one that grants
// less keeps granting less; a reader group keeps reading.
TEST_F(FilesTest, NothingMadeUnderADefaultAclIsWritableByAnotherUser) {
  namespace fs = std::filesystem;
  if (!AclsWork(dir_)) GTEST_SKIP() << "the file system of " << dir_ << " keeps no ACL";
  const mode_t mask = ::umask(022);
  ::umask(mask);
  if ((mask & 022) != 022) GTEST_SKIP() << "the umask " << std::oct << mask << " lets others write";
  const auto writers = AclOf({{0x01, 7, kNoId},
                              {0x02, 7, kNobody},
                              {0x04, 7, kNoId},
                              {0x08, 7, kNobody},
                              {0x10, 7, kNoId},
                              {0x20, 7, kNoId}});
  const auto readers = AclOf({{0x01, 7, kNoId},
                              {0x04, 5, kNoId},
                              {0x08, 5, kNobody},
                              {0x10, 5, kNoId},
                              {0x20, 5, kNoId}});
  const auto nobody_else = AclOf({{0x01, 7, kNoId}, {0x04, 5, kNoId}, {0x20, 0, kNoId}});
  struct Case {
    std::string name;
    std::string acl;  // the default ACL of <case>/<at>
    std::string at;
    std::string data;  // the data directory, below <case>
    bool reads;        // group 65534 reads what is made (a writer, once, among them)
    bool private_;     // no other entry for what is made
  };
  const std::vector<Case> cases = {
      {"writers on a level above", writers, "above", "above/new/data", true, false},
      {"writers on the data directory", writers, "data", "data", true, false},
      {"a reader group on the data directory", readers, "data", "data", true, false},
      {"nothing for others on the data directory", nobody_else, "data", "data", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = dir_ + "/case" + std::to_string(&c - cases.data());
    fs::create_directories(d + "/" + c.at);
    ASSERT_EQ(::setxattr((d + "/" + c.at).c_str(), "system.posix_acl_default", c.acl.data(),
                         c.acl.size(), 0),
              0)
        << std::strerror(errno);
    auto data = OpenDataDir(d + "/" + c.data);
    ASSERT_TRUE(data) << data.error().What();
    auto instances = OpenOwnDir(*data, "instances", true);
    ASSERT_TRUE(instances) << instances.error().What();
    auto ns = OpenOwnDir(*instances, "default", true);
    ASSERT_TRUE(ns) << ns.error().What();
    auto instance = OpenOwnDir(*ns, "shop", true);
    ASSERT_TRUE(instance) << instance.error().What();
    ASSERT_TRUE(AtomicWriteFile(*instance, "n0.yaml", "x"));
    ASSERT_TRUE(AtomicWriteFile(*instance, "n0.yaml", "y"));  // replaced as a pass does
    std::vector<std::string> made;
    if (c.at == "above") made = {d + "/above/new", d + "/above/new/data"};
    for (const auto& e : fs::recursive_directory_iterator(d + "/" + c.data)) {
      made.push_back(e.path());
    }
    ASSERT_EQ(made.size(), c.at == "above" ? 6u : 4u);
    for (const auto& p : made) {
      SCOPED_TRACE(p);
      struct stat st{};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      const mode_t want = S_ISDIR(st.st_mode) ? 0755 : 0644;
      // The group bits are the mask of an ACL: what its named entries may do at most.
      EXPECT_EQ(st.st_mode & 0777 & ~want, 0u) << std::oct << (st.st_mode & 0777);
      if (c.private_) {
        EXPECT_EQ(st.st_mode & 07, 0u) << std::oct << (st.st_mode & 0777);
      }
      std::string acl(256, '\0');
      const ssize_t n = ::getxattr(p.c_str(), "system.posix_acl_access", acl.data(), acl.size());
      bool reads = false;
      for (ssize_t at = 4; at + 8 <= n; at += 8) {
        uint16_t tag = 0, perm = 0;
        uint32_t id = 0;
        std::memcpy(&tag, acl.data() + at, 2);
        std::memcpy(&perm, acl.data() + at + 2, 2);
        std::memcpy(&id, acl.data() + at + 4, 4);
        reads = reads || (tag == 0x08 && id == kNobody && (perm & 4) && (st.st_mode & 040));
      }
      EXPECT_EQ(reads, c.reads);
    }
  }
}

// A level that the user's own private group may write is accepted; a second group line of
// that gid listing another user gives them the gid too, whichever line the gid's lookup
// finds, and the level is refused; so is it where the user's own lines are found by a lookup
// but not among the entries listed (as from a directory service, here the synthesized entries
// of nss-systemd), since nobody else can be ruled out. The group and passwd files of each row
// are put over /etc in a child's own mount namespace.
TEST_F(FilesTest, PrivateGroupIsJudgedByEveryEntryOfItsGid) {
  namespace fs = std::filesystem;
  if (!CanChown()) GTEST_SKIP() << "a mount namespace of its own needs root";
  const std::string level = dir_ + "/grp";
  fs::create_directory(level);
  ASSERT_EQ(::chown(level.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_EQ(::chmod(level.c_str(), 0770), 0);
  if (auto plain = OpenDataDir(level + "/plain"); !plain) {
    GTEST_SKIP() << "the primary group here is not a private one: " << plain.error().What();
  }
  const group* own = ::getgrgid(::getegid());
  ASSERT_NE(own, nullptr);
  const std::string own_name = own->gr_name;
  const passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  const std::string my_name = me->pw_name;
  auto read_all = [](const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  // The lines of `text` but the one that starts with `name:`.
  auto without = [](const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(name + ":")) out += line + "\n";
    }
    return out;
  };
  const std::string groups = read_all("/etc/group"), users = read_all("/etc/passwd");
  const std::string cannot = ", your primary group, but the {} database cannot be listed whole, "
                             "so nobody else can be ruled out (mode 770, no sticky bit)";
  struct Case {
    std::string name;
    std::string group, passwd;  // the files put in place
    std::string want;           // in the refusal ("" for an opened directory)
  };
  const std::vector<Case> cases = {
      {"a second line of the gid that lists nobody",
       groups + "trxdup:x:" + std::to_string(::getegid()) + ":nobody\n", users,
       " is writable by group " + own_name + " (gid " + std::to_string(::getegid()) +
           "), not your own private group (mode 770, no sticky bit)"},
      {"the group's line not listed", without(groups, own_name), users,
       " is writable by group " + own_name + " (gid " + std::to_string(::getegid()) + ")" +
           fmt::format(fmt::runtime(cannot), "group")},
      {"the user's line not listed", groups, without(users, my_name),
       " is writable by group " + own_name + " (gid " + std::to_string(::getegid()) + ")" +
           fmt::format(fmt::runtime(cannot), "user")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(&c - cases.data());
    const std::string group_file = dir_ + "/group" + n, passwd_file = dir_ + "/passwd" + n;
    std::ofstream(group_file) << c.group;
    std::ofstream(passwd_file) << c.passwd;
    const std::string data = level + "/case" + n;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      std::string out;
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(group_file.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(passwd_file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
        out = std::string("skip: ") + std::strerror(errno);
      } else if (::getpwuid(::geteuid()) == nullptr || ::getgrgid(::getegid()) == nullptr) {
        out = "skip: the user or the group is not found without its line";
      } else {
        auto opened = OpenDataDir(data);
        out = opened ? "opened" : opened.error().What();
      }
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t r; (r = ::read(fds[0], buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<size_t>(r));
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (got.starts_with("skip: ")) {
      std::cout << "skipped \"" << c.name << "\": " << got.substr(6) << "\n";
      continue;
    }
    EXPECT_NE(got.find(level + c.want), std::string::npos) << got;
    EXPECT_FALSE(fs::exists(data)) << "made below a refused level";
  }
}

// What stands where one of the controller's own directories belongs: only a directory of
// the running user's is used; a link is refused, even a dangling one where the directory
// would be made, and nothing is made through it.
TEST_F(FilesTest, OwnDirsAreReachedWithoutFollowingALink) {
  namespace fs = std::filesystem;
  fs::create_directory(dir_ + "/target");
  struct Case {
    std::string name;
    bool needs_chown;
    std::function<void(const std::string&)> plant;
    bool create;
    std::string error;  // empty: opened, or missing when !create
  };
  const std::string refused = ", not a directory of this controller's: nothing was written or "
                              "removed there";
  const std::vector<Case> cases = {
      {"missing, made", false, [](const std::string&) {}, true, ""},
      {"missing, not made", false, [](const std::string&) {}, false, ""},
      {"a directory of the user's", false,
       [](const std::string& p) { fs::create_directory(p); }, false, ""},
      {"a link to a directory", false,
       [this](const std::string& p) { fs::create_directory_symlink(dir_ + "/target", p); }, true,
       " is a symbolic link" + refused},
      {"a dangling link", false,
       [this](const std::string& p) { fs::create_directory_symlink(dir_ + "/target/new", p); },
       true, " is a symbolic link" + refused},
      {"a regular file", false, [](const std::string& p) { std::ofstream(p) << "x"; }, true,
       " is a regular file" + refused},
      {"a directory of another user's", true,
       [](const std::string& p) {
         fs::create_directory(p);
         EXPECT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
       },
       true, " is owned by nobody (uid 65534)" + refused},
  };
  auto parent = OpenDataDir(dir_);
  ASSERT_TRUE(parent) << parent.error().What();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_chown && !CanChown()) {
      std::cout << "skipped \"" << c.name << "\": giving a file to another user needs root\n";
      continue;
    }
    const std::string name = "case" + std::to_string(&c - cases.data());
    const std::string path = dir_ + "/" + name;
    c.plant(path);
    auto got = OpenOwnDir(*parent, name, c.create);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), path + c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->path(), path);
    EXPECT_EQ(got->is_open(), fs::is_directory(fs::symlink_status(path)));
    EXPECT_EQ(got->is_open(), c.create || c.name == "a directory of the user's");
  }
  EXPECT_TRUE(fs::is_empty(dir_ + "/target")) << "made through a link";
}

// Once a directory is open, a rename above it and a link put where it was change nothing:
// every write, link, rename and removal lands in the directory opened.
TEST_F(FilesTest, ANameSwappedAboveAnOpenDirRedirectsNothing) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ + "/victim/sub");
  std::ofstream(dir_ + "/victim/a.yaml") << "the victim's";
  std::ofstream(dir_ + "/victim/sub/b") << "the victim's";
  auto parent = OpenDataDir(dir_);
  ASSERT_TRUE(parent);
  auto own = OpenOwnDir(*parent, "own", true);
  ASSERT_TRUE(own) << own.error().What();
  ASSERT_TRUE(AtomicWriteFile(*own, "a.yaml", "mine"));
  fs::create_directories(dir_ + "/own/sub");
  std::ofstream(dir_ + "/own/sub/b") << "mine";
  fs::rename(dir_ + "/own", dir_ + "/moved");
  fs::create_directory_symlink(dir_ + "/victim", dir_ + "/own");

  ASSERT_TRUE(AtomicWriteFile(*own, "c.yaml", "mine"));
  ASSERT_TRUE(AtomicSymlink("c.yaml", *own, "l"));
  EXPECT_EQ(*ListDir(*own), (std::vector<std::string>{"a.yaml", "c.yaml", "l", "sub"}));
  ASSERT_TRUE(RemoveEntry(*own, "a.yaml", false));
  ASSERT_TRUE(RemoveAll(*own, "sub"));
  EXPECT_EQ(*ListDir(dir_ + "/moved"), (std::vector<std::string>{"c.yaml", "l"}));
  EXPECT_EQ(*ListDir(dir_ + "/victim"), (std::vector<std::string>{"a.yaml", "sub"}));
  EXPECT_EQ(Read(dir_ + "/victim/a.yaml"), "the victim's");
  EXPECT_EQ(Read(dir_ + "/victim/sub/b"), "the victim's");

  // Removing a tree removes the links in it, never what they point at.
  fs::create_directories(dir_ + "/moved/t/u");
  fs::create_directory_symlink(dir_ + "/victim", dir_ + "/moved/t/dirlink");
  fs::create_symlink(dir_ + "/victim/a.yaml", dir_ + "/moved/t/u/filelink");
  ASSERT_TRUE(RemoveAll(*own, "t"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/moved/t")));
  EXPECT_EQ(Read(dir_ + "/victim/a.yaml"), "the victim's");
  EXPECT_TRUE(fs::exists(dir_ + "/victim/sub/b"));
}

// What a pass looks at before it uses the directories it keeps open: whether the data
// directory's path, and the names of the directories below it, still lead to them. The
// path's last entry must be what the start found there: the directory, or the same link.
TEST_F(FilesTest, AnOpenDirKnowsWhetherItsPathAndNameStillLeadToIt) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    bool linked;  // the data directory is a link to <case>/real at the start
    std::function<void(const std::string&)> change;  // given the data directory's path
    bool leads;
    bool needs_chown = false;
  };
  // A new link in the place of `p`, to `to`, with no moment where `p` is missing.
  auto relink = [](const std::string& p, const std::string& to) {
    fs::create_directory_symlink(to, p + ".new");
    fs::rename(p + ".new", p);
  };
  const std::vector<Case> cases = {
      {"untouched", false, [](const std::string&) {}, true},
      {"removed", false, [](const std::string& p) { fs::remove_all(p); }, false},
      {"removed and made again", false,
       [](const std::string& p) {
         fs::remove_all(p);
         fs::create_directory(p);
       },
       false},
      {"renamed away", false, [](const std::string& p) { fs::rename(p, p + ".old"); }, false},
      {"renamed away and back", false,
       [](const std::string& p) {
         fs::rename(p, p + ".old");
         fs::rename(p + ".old", p);
       },
       true},
      {"a link to it in its place", false,
       [](const std::string& p) {
         fs::rename(p, p + ".old");
         fs::create_directory_symlink(p + ".old", p);
       },
       false},
      {"a link, untouched", true, [](const std::string&) {}, true},
      {"a link re-pointed at the same directory", true,
       [relink](const std::string& p) { relink(p, fs::path(p).parent_path() / "real"); }, false},
      {"a link made again in its place, with the same text", true,
       [](const std::string& p) {
         const fs::path to = fs::read_symlink(p);
         fs::rename(p, p + ".old");  // kept, so that its inode is not the new one's
         fs::create_directory_symlink(to, p);
       },
       false},
      // Only the link's ctime changes: the same link.
      {"a link given to the owner it has (chown -h)", true,
       [](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), ::geteuid(), ::getegid()), 0); },
       true},
      {"a link's times set (touch -h)", true,
       [](const std::string& p) {
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, AT_SYMLINK_NOFOLLOW), 0);
       },
       true},
      {"a hard link made to the link", true,
       [](const std::string& p) {
         ASSERT_EQ(::linkat(AT_FDCWD, p.c_str(), AT_FDCWD, (p + ".snapshot").c_str(), 0), 0)
             << std::strerror(errno);
       },
       true},
      {"a link replaced by the directory it leads to", true,
       [](const std::string& p) {
         const fs::path real = fs::path(p).parent_path() / "real";
         ASSERT_EQ(::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, p.c_str(), RENAME_EXCHANGE), 0)
             << std::strerror(errno);
         fs::remove(real);
       },
       false},
      {"a link whose directory was renamed away", true,
       [](const std::string& p) {
         const fs::path real = fs::path(p).parent_path() / "real";
         fs::rename(real, real.string() + ".old");
       },
       false},
      {"a link given to another user", true,
       [](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), kNobody, kNobody), 0); }, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_chown && !CanChown()) {
      std::cout << "skipped \"" << c.name << "\": giving a link to another user needs root\n";
      continue;
    }
    const std::string d = dir_ + "/case" + std::to_string(&c - cases.data());
    const std::string path = d + "/data";
    if (c.linked) {
      fs::create_directories(d + "/real/nodes");
      fs::create_directory_symlink(d + "/real", path);
    } else {
      fs::create_directories(path + "/nodes");
    }
    auto data = OpenDataDir(path);
    ASSERT_TRUE(data) << data.error().What();
    auto parent = OpenDataDir(d);
    ASSERT_TRUE(parent) << parent.error().What();
    // Moved between Dirs, as the reconciler keeps them.
    Dir kept = std::move(*data);
    auto nodes = OpenOwnDir(kept, "nodes", false);
    ASSERT_TRUE(nodes && nodes->is_open());
    EXPECT_TRUE(kept.PathLeadsHere());
    EXPECT_TRUE(nodes->IsEntryOf(kept, "nodes"));
    c.change(path);
    if (HasFatalFailure()) return;
    EXPECT_EQ(kept.PathLeadsHere(), c.leads);
    // Seen from its parent, no link followed: only the directory itself is the entry.
    struct stat open{}, entry{};
    ASSERT_EQ(::fstat(kept.fd(), &open), 0);
    const bool is_entry = ::lstat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode) &&
                          entry.st_ino == open.st_ino && entry.st_dev == open.st_dev;
    EXPECT_EQ(kept.IsEntryOf(*parent, "data"), is_entry);
    // The nodes directory moves with it, and is still the entry of the directory open.
    EXPECT_TRUE(nodes->IsEntryOf(kept, "nodes") || c.name.starts_with("removed"));
  }
  Dir missing(-1, dir_ + "/missing");
  EXPECT_FALSE(missing.PathLeadsHere());
}

TEST(TemporaryNames, RecogniseBothFormsOfTheirOwnName) {
  const std::string hex = ".tmp-0123456789abcdef";
  const std::string long_name = std::string(245, 'n') + ".yaml";  // 250 bytes: shortened
  const std::string shortened = long_name.substr(0, 255 - hex.size()) + hex;
  const struct {
    std::string entry, name;
    bool own;
  } cases[] = {
      {"a.yaml.tmp", "a.yaml", true},
      {"a.yaml" + hex, "a.yaml", true},
      {"a.yaml.tmp-fedcba9876543210", "a.yaml", true},
      {"a.yaml", "a.yaml", false},
      {"a.yaml.tmp", "b.yaml", false},
      {"a.yaml" + hex, "b.yaml", false},
      {"b.a.yaml.tmp", "a.yaml", false},
      {"xa.yaml" + hex, "a.yaml", false},
      {"a.yaml.tmp-0123456789ABCDEF", "a.yaml", false},  // not a name this program forms
      {"a.yaml.tmp-0123456789abcde", "a.yaml", false},
      {"a.yaml.tmp-0123456789abcdefa", "a.yaml", false},
      {"a.yaml.tmp.tmp", "a.yaml", false},
      {"a.yaml.tmp.tmp", "a.yaml.tmp", true},
      {shortened, long_name, true},
      {long_name + hex, long_name, false},                // longer than a name can be
      {shortened, long_name.substr(0, 249) + "x", true},  // shares the shortened part
      {shortened, long_name.substr(0, 234), true},        // unshortened, of the same text
      {shortened, long_name.substr(0, 233), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTemporaryNameOf(c.entry, c.name), c.own) << c.entry << " of " << c.name;
  }
}

TEST_F(FilesTest, ListTemporaryNamesAndRemoveLinkTo) {
  for (const char* n : {"a.yaml", "a.yaml.tmp", "b.yaml.tmp-0123456789abcdef", "c.yaml.tmp-x",
                        "d.yaml.tmp-0123456789abcdef.yaml", "e.yaml.tmp-fedcba9876543210"}) {
    ASSERT_EQ(symlink("t", (dir_ + "/" + n).c_str()), 0) << n;
  }
  EXPECT_EQ(*ListTemporaryNames(dir_),
            (std::vector<std::string>{"a.yaml.tmp", "b.yaml.tmp-0123456789abcdef",
                                      "e.yaml.tmp-fedcba9876543210"}));
  EXPECT_TRUE(ListTemporaryNames(dir_ + "/missing")->empty());

  ASSERT_EQ(symlink("tt", (dir_ + "/longer").c_str()), 0);
  ASSERT_EQ(symlink("", (dir_ + "/empty").c_str()), -1);  // a link cannot hold no text
  std::ofstream(dir_ + "/file") << "t";
  const struct {
    const char* name;
    const char* target;
    LinkRemoval result;
  } cases[] = {
      {"a.yaml.tmp", "u", LinkRemoval::kOther},    // points elsewhere
      {"longer", "t", LinkRemoval::kOther},        // a longer text
      {"file", "t", LinkRemoval::kOther},          // not a link
      {"a.yaml.tmp", "t", LinkRemoval::kRemoved},  // its own
      {"a.yaml.tmp", "t", LinkRemoval::kMissing},  // already gone
      {"missing", "t", LinkRemoval::kMissing},     // never there
  };
  for (const auto& c : cases) {
    auto r = RemoveLinkTo(dir_ + "/" + c.name, c.target);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, c.result) << c.name << " -> " << c.target;
    EXPECT_EQ(access((dir_ + "/" + c.name).c_str(), F_OK) == 0 ||
                  std::filesystem::is_symlink(dir_ + "/" + c.name),
              c.result == LinkRemoval::kOther)
        << c.name;
  }
  auto bad = RemoveLinkTo(dir_ + "/file/x", "t");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find(dir_ + "/file/x"), std::string::npos) << bad.error().What();
}

// Which links lead below the base to nothing: by their text, cleaned, against the prefixes,
// and by the entry the rest names; every one that leads below it when it is missing.
TEST_F(FilesTest, RemoveLinksToNothingTakesOnlyLinksIntoTheBaseThatLeadNowhere) {
  namespace fs = std::filesystem;
  const std::vector<std::string> prefixes = {"../inst/", dir_ + "/inst/"};
  const struct {
    const char* name;
    std::string text;  // "" for a regular file
    bool gone;         // removed while the base is there
  } cases[] = {
      {"doc.yaml", "../inst/ns/a/doc.yaml", false},  // leads to its document
      {"sub", "../inst/ns/a", false},                // to a directory below it
      {"rel.yaml", "../inst/ns/a/gone.yaml", true},
      {"abs.yaml", dir_ + "/inst/ns/a/gone.yaml", true},
      {"unclean.yaml", dir_ + "//inst/./ns/a/../a/gone.yaml", true},
      {"through.yaml", "../inst/ns/a/doc.yaml/x", true},  // a file on the way: nothing
      {"out.yaml", "../inst/../elsewhere/x.yaml", false},
      {"itself", "../inst", false},
      {"itself-slash", "../inst/", false},
      {"beside.yaml", "../inst-other/ns/a/gone.yaml", false},
      {"elsewhere.yaml", "/nonexistent-trelvix/inst/x.yaml", false},
      {"plain", "elsewhere", false},
      {"file.yaml", "", false},
  };
  for (bool base_there : {true, false}) {
    SCOPED_TRACE(base_there ? "base there" : "base missing");
    ASSERT_TRUE(MakeDirs(dir_ + "/nodes"));
    ASSERT_TRUE(MakeDirs(dir_ + "/inst/ns/a"));
    ASSERT_TRUE(AtomicWriteFile(dir_ + "/inst/ns/a/doc.yaml", "x"));
    for (const auto& c : cases) {
      const std::string at = dir_ + "/nodes/" + c.name;
      if (c.text.empty()) {
        std::ofstream(at) << "x";
      } else {
        ASSERT_EQ(symlink(c.text.c_str(), at.c_str()), 0) << at;
      }
    }
    if (!base_there) {
      ASSERT_TRUE(RemoveAll(dir_ + "/inst"));
    }
    auto data = OpenDataDir(dir_);
    ASSERT_TRUE(data) << data.error().What();
    auto nodes = OpenOwnDir(*data, "nodes", false);
    ASSERT_TRUE(nodes) << nodes.error().What();
    auto base = OpenOwnDir(*data, "inst", false);
    ASSERT_TRUE(base) << base.error().What();
    ASSERT_EQ(base->is_open(), base_there);
    auto removed = RemoveLinksToNothing(*nodes, prefixes, *base);
    ASSERT_TRUE(removed) << removed.error().What();
    std::vector<std::string> want;
    for (const auto& c : cases) {
      const bool into = c.gone || std::string_view(c.name) == "doc.yaml" ||
                        std::string_view(c.name) == "sub";
      const bool gone = base_there ? c.gone : into;
      if (gone) want.emplace_back(c.name);
      EXPECT_EQ(fs::exists(fs::symlink_status(dir_ + "/nodes/" + c.name)), !gone) << c.name;
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(*removed, want);
    ASSERT_TRUE(RemoveAll(dir_ + "/nodes"));
    ASSERT_TRUE(RemoveAll(dir_ + "/inst"));
  }
  // A directory that is not open holds nothing to remove.
  auto none = RemoveLinksToNothing(Dir(-1, dir_ + "/nodes"), prefixes, Dir(-1, dir_ + "/inst"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FilesTest, ListAndRemove) {
  bool missing = false;
  auto none = ListDir(dir_ + "/nope", &missing);
  ASSERT_TRUE(none);
  EXPECT_TRUE(missing);
  EXPECT_FALSE(ListDir(dir_ + "/nope"));

  ASSERT_TRUE(MakeDirs(dir_ + "/d/sub"));
  ASSERT_TRUE(AtomicWriteFile(dir_ + "/d/b", "x"));
  ASSERT_TRUE(AtomicWriteFile(dir_ + "/d/a", "x"));
  auto names = ListDir(dir_ + "/d");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "sub"}));

  EXPECT_TRUE(RemoveEntry(dir_ + "/d/sub", false));  // an empty directory goes
  ASSERT_TRUE(MakeDirs(dir_ + "/d/full/x"));
  EXPECT_FALSE(RemoveEntry(dir_ + "/d/full", false));  // a non-empty one does not
  EXPECT_TRUE(RemoveEntry(dir_ + "/d/gone", true));
  EXPECT_FALSE(RemoveEntry(dir_ + "/d/gone", false));
  EXPECT_TRUE(RemoveAll(dir_ + "/d"));
  EXPECT_NE(access((dir_ + "/d").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace trelvix::controllers::orvel
