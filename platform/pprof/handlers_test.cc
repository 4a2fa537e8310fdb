/*
 * Runs the profiling handlers behind a real HTTP server on the loopback address and checks them
 * through a client. Server and tests share one process, so a test can redirect descriptor 2,
 * change TMPDIR or set the stop flag and see the effect on the next request. Each test gets its
 * own server, and the profiler's lines are collected under a mutex because they arrive on a server
 * thread.
 */
#include "platform/pprof/handlers.h"

#include <gperftools/profiler.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include <cstdio>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/server.h"

namespace trelvix::pprof {
namespace {

using ::testing::HasSubstr;

class PprofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which the client then asks the server for.
    auto s = http::Server::Listen("127.0.0.1:0");
    ASSERT_TRUE(s) << s.error().What();
    server_ = std::move(*s);
    // The callback uses this fixture's mutex and list, so the server must be stopped before they
    // go away; TearDown does that.
    Register(server_->router(), stop_, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      notices_.emplace_back(line);
    });
    server_->Start();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    // Leaves ample room for the one-second profiles, and is far below the 600 seconds asked for in
    // the early-stop test.
    client_->set_read_timeout(30, 0);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed to listen, and then there is no server.
    if (server_) (void)server_->Stop();
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<std::string> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;
  std::vector<std::string> notices_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PprofTest, PathsAndStatuses) {
  struct Case {
    std::string path;
    int status;
    std::string body_has;
  } cases[] = {
      {"/debug/pprof/", 200, "profile?seconds="},
      {"/debug/pprof/", 200, "cmdline"},
      {"/debug/pprof/trace", 501, "not supported"},
      {"/debug/pprof/trace?seconds=1", 501, "not supported"},
      {"/debug/pprof/heap", 501, "heap profiles are not supported by this runtime"},
      {"/debug/pprof/goroutine?debug=1", 501, "goroutine profiles are not supported"},
      {"/debug/pprof/allocs", 501, "allocs profiles are not supported"},
      {"/debug/pprof/nonesuch", 404, "Unknown profile: nonesuch"},
      {"/debug/pprof/profile?seconds=abc", 400, "invalid value for seconds: \"abc\""},
      {"/debug/pprof/profile?seconds=0", 400, "invalid value"},
      {"/debug/pprof/profile?seconds=-3", 400, "invalid value"},
      {"/debug/pprofx", 404, ""},
  };
  for (const auto& c : cases) {
    auto res = client_->Get(c.path.c_str());
    // A failed request gives an empty result, so the test must stop here before reading through
    // it.
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_THAT(res->body, HasSubstr(c.body_has)) << c.path;
  }
}

// The index names exactly what is served: each link answers 200, each name it gives as not
// supported answers 501, and nothing else is mentioned.
TEST_F(PprofTest, IndexListsWhatIsServed) {
  auto index = client_->Get("/debug/pprof/");
  ASSERT_TRUE(index);
  std::vector<std::string> links;
  for (size_t pos = 0; (pos = index->body.find("href=\"", pos)) != std::string::npos;) {
    // Skips the six characters of the search text, so pos is at the start of the link and the next
    // search moves forward.
    pos += 6;
    links.push_back(index->body.substr(pos, index->body.find('"', pos) - pos));
  }
  EXPECT_EQ(links, (std::vector<std::string>{"cmdline", "profile?seconds=30", "symbol"}));
  for (std::string link : links) {
    if (link.starts_with("profile")) link = "profile?seconds=1";  // keep the test short
    auto res = client_->Get(("/debug/pprof/" + link).c_str());
    ASSERT_TRUE(res) << link;
    EXPECT_EQ(res->status, 200) << link;
  }
  const std::string marker = "Not supported by this runtime: ";
  size_t at = index->body.find(marker);
  ASSERT_NE(at, std::string::npos) << index->body;
  std::string list = index->body.substr(at + marker.size());
  // The list of names ends where the next tag begins.
  list = list.substr(0, list.find('<'));
  std::vector<std::string> named;
  // Splits at each comma and blank: in "allocs, block" the comma is at 6, so the next name starts
  // at 8. The last name runs to the end.
  for (size_t p = 0; p < list.size();) {
    size_t comma = list.find(", ", p);
    named.push_back(list.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
    p = comma == std::string::npos ? list.size() : comma + 2;
  }
  // Compares the order as well as the names.
  EXPECT_EQ(named, UnsupportedProfiles());
  // Ensures that the loop below has something to check, even if both lists were to become empty
  // together.
  EXPECT_THAT(named, ::testing::Contains("heap"));
  for (const std::string& name : named) {
    auto res = client_->Get(("/debug/pprof/" + name).c_str());
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 501) << name;
  }
}

// The profiler prints its statistics on standard error when a profile ends; they reach the
// owner's notice instead, and standard error stays as it was.
TEST_F(PprofTest, CpuProfileWritesNothingToStandardError) {
  char path[] = "/tmp/trelvix-pprof-stderr-XXXXXX";
  int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stderr);
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  // From here the server threads write to the file too, since descriptor 2 belongs to the whole
  // process.
  ASSERT_GE(dup2(file, 2), 0);
  auto res = client_->Get("/debug/pprof/profile?seconds=1");
  std::fflush(stderr);
  // Restored before the assertions that may leave the test early.
  dup2(saved, 2);
  close(saved);
  // Seeking to the end gives the size; the read then names offset 0, so the moved position does
  // not matter.
  std::string written(static_cast<size_t>(lseek(file, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(file, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
  close(file);
  unlink(path);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(written, "");
  EXPECT_THAT(Notices(), ::testing::Contains(::testing::StartsWith("PROFILE: interrupts/")));
}

TEST_F(PprofTest, CommandLineIsNulSeparatedWithoutTrailingNul) {
  auto res = client_->Get("/debug/pprof/cmdline");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::string want = CommandLine();
  EXPECT_EQ(res->body, want);
  ASSERT_FALSE(want.empty());
  EXPECT_NE(want.back(), '\0');
  // Depends on the name of the test program, which must contain "pprof_test".
  EXPECT_THAT(want.substr(0, want.find('\0')), HasSubstr("pprof_test"));
}

TEST_F(PprofTest, CpuProfileHasProfilerHeader) {
  auto res = client_->Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // Binary CPU profile: header words 0, 3 (header size), 0 (version), period, 0.
  ASSERT_GE(res->body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  // Copying into an array avoids reading words directly from a character buffer that may not be
  // aligned for them.
  std::memcpy(words, res->body.data(), sizeof(words));
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  EXPECT_EQ(words[4], 0u);
}

// The profile goes through a file in $TMPDIR: an unwritable one (a read-only root without
// a volume there) gives a clear 500, a writable one a profile and no leftover file.
TEST_F(PprofTest, ProfileNeedsAWritableTemporaryDirectory) {
  char tmpl[] = "/tmp/trelvix-pprof-tmp-XXXXXX";
  const std::string writable = mkdtemp(tmpl);
  const char* old = std::getenv("TMPDIR");
  // Kept as a copy, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  struct Case {
    std::string tmpdir;
    int status;
    std::string body;
  } cases[] = {
      {"/proc", 500, "could not create a temporary file for the profile in /proc: "},
      {"/nonexistent-dir", 500, "no temporary directory for the profile (/nonexistent-dir)"},
      {writable, 200, ""},
  };
  for (const auto& c : cases) {
    // Takes effect without restarting the server, as the handler looks up the directory for each
    // profile.
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    auto res = client_->Get("/debug/pprof/profile?seconds=1");
    ASSERT_TRUE(res) << c.tmpdir;
    EXPECT_EQ(res->status, c.status) << c.tmpdir << ": " << res->body;
    if (c.status != 200) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test;
      // the system's error text may follow.
      EXPECT_EQ(res->body.rfind(c.body, 0), 0u) << res->body;
    }
  }
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  // The handler must have deleted its file. The removal below also relies on this, as it only
  // deletes an empty directory.
  EXPECT_TRUE(std::filesystem::is_empty(writable));
  std::filesystem::remove(writable);
}

TEST_F(PprofTest, ProfileEndsEarlyWhenServerStops) {
  // Sets the flag from another thread, because the request below blocks this one.
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_->store(true);
  });
  // Without the stop flag this outlasts the client's read timeout and the request fails.
  auto res = client_->Get("/debug/pprof/profile?seconds=600");
  // Joined before any assertion can return, since destroying a thread that is still joinable ends
  // the program.
  stopper.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(PprofTest, SymbolLookupByGetAndPost) {
  auto addr = reinterpret_cast<uintptr_t>(&ProfilerStart);
  // Mixes a known address given twice, an address in no loaded image and a word without the
  // prefix. Only the known one gives output, once for each time it appears.
  std::string q = fmt::format("{:#x}+0x1+nonsense+{:#x}", addr, addr);

  auto post = client_->Post("/debug/pprof/symbol", q, "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  std::string line = fmt::format("{:#x} ProfilerStart\n", addr);
  EXPECT_EQ(post->body, "num_symbols: 1\n" + line + line);

  auto get = client_->Get(("/debug/pprof/symbol?" + fmt::format("{:#x}", addr)).c_str());
  ASSERT_TRUE(get);
  EXPECT_EQ(get->body, "num_symbols: 1\n" + line);

  auto bare = client_->Get("/debug/pprof/symbol");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, "num_symbols: 1\n");
}

}  // namespace
}  // namespace trelvix::pprof
