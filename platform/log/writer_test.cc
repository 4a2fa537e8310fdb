/*
 * Exercises file creation, appending and error texts against the real file system and a real pipe.
 * Tests that create files work in their own temporary directory and remove it at the end.
 */
#include "platform/log/writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace trelvix::log {
namespace {

std::string TempDir() {
  // mkdtemp overwrites the trailing X characters in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "logw-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(OpenFileTest, CreatesWithModeLessMask) {
  struct Case {
    mode_t mask;
    // The expected mode is 0660 with the mask bits cleared: mask 022 leaves 0640.
    mode_t want;
  } cases[] = {{0, 0660}, {022, 0640}, {077, 0600}};
  std::string dir = TempDir();
  for (const auto& c : cases) {
    std::string path = dir + "/m" + std::to_string(c.mask);
    mode_t old = umask(c.mask);
    auto w = OpenFile(path);
    // The mask belongs to the whole process, so it is restored before an assertion can leave the
    // test.
    umask(old);
    ASSERT_TRUE(w) << w.error().What();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.want) << c.mask;
  }
  std::filesystem::remove_all(dir);
}

TEST(OpenFileTest, AppendsNeverTruncates) {
  std::string dir = TempDir();
  std::string path = dir + "/trelvix.log";
  std::ofstream(path) << "old line\n";
  {
    auto w = OpenFile(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write("new line\n"));
  }
  EXPECT_EQ(Read(path), "old line\nnew line\n");
  std::filesystem::remove_all(dir);
}

TEST(OpenFileTest, ErrorsNameThePath) {
  auto w = OpenFile("/nonexistent-dir/x.log");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "open /nonexistent-dir/x.log: No such file or directory");
}

TEST(FdWriterTest, WriteErrorIsReturned) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // Writing to a pipe with no reader raises SIGPIPE, which ends the process by default; once
  // ignored, write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  FdWriter w(fds[1], true);
  auto st = w.Write("x\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "write: Broken pipe");
}

}  // namespace
}  // namespace trelvix::log
