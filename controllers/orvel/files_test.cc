#include "controllers/orvel/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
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
  EXPECT_FALSE(CheckFQDN("../../etc/x"));
  EXPECT_FALSE(CheckFQDN(std::string("a\0", 2)));
  EXPECT_TRUE(CheckFQDN(""));    // gives the file ".yaml"
  EXPECT_TRUE(CheckFQDN(".."));  // "...yaml" stays in the directory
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

TEST_F(FilesTest, SymlinkReplacesLinkAndStaleTemporary) {
  const std::string link = dir_ + "/l.yaml";
  ASSERT_TRUE(AtomicSymlink("first", link));
  ASSERT_EQ(symlink("stale", (link + ".tmp").c_str()), 0);
  ASSERT_TRUE(AtomicSymlink("second", link));
  char buf[64] = {};
  ASSERT_GT(readlink(link.c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "second");
  EXPECT_EQ(*ListDir(dir_), std::vector<std::string>{"l.yaml"});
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
