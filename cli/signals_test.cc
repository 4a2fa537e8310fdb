/*
 * Tests the shutdown hooks, the signal task and the real delivery of signals, in that order. The
 * first tests call GracefulShutdown and SignalTask::Handle directly, with a logger that writes to
 * memory and exits that are only recorded. The last two fork a child, because there the signals
 * really end the process, and judge it by its log file and wait status.
 */
#include "cli/signals.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/hooks.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"

namespace trelvix::cli {
namespace {

using ::testing::HasSubstr;

// Tells whether something listens on the loopback port by connecting once and closing at once; no
// request is sent.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

int FreePort() {
  // Port 0 lets the system pick an unused port; the listener is then stopped so that the code
  // under test can bind the same number.
  auto s = http::Server::Listen("127.0.0.1:0");
  int port = (*s)->port();
  (void)(*s)->Stop();
  return port;
}

TEST(GracefulShutdownTest, RunsPostRunThenNearestPersistentPostRun) {
  std::vector<std::string> calls;
  // The returned hook holds its name and fail flag by value, since it is called after rec has
  // returned, and the call list by reference, so that all hooks append to the same one.
  auto rec = [&](std::string name, bool fail = false) {
    return [&calls, name, fail](command::Command&, const command::Args&) -> Status {
      calls.push_back(name);
      if (fail) return Fail(name + " failed");
      return {};
    };
  };
  struct Case {
    bool post, post_fails, mid_persistent, root_persistent;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {true, false, false, false, {"post"}, true},
      {true, false, true, true, {"post", "mid"}, true},
      {false, false, false, true, {"root"}, true},
      {true, true, true, true, {"post"}, false},
      {false, false, false, false, {}, true},
  };
  // The commands form the chain leaf, mid, root. With hooks on all three the calls are post and
  // mid, never root, because the nearest persistent hook ends the search; with a failing post hook
  // they are post alone.
  for (const auto& c : cases) {
    calls.clear();
    command::Command root("trelvix", "");
    auto& mid = root.AddCommand(std::make_unique<command::Command>("mid", ""));
    auto& leaf = mid.AddCommand(std::make_unique<command::Command>("leaf", ""));
    // A hook that is not assigned stays empty, which is how GracefulShutdown sees that there is
    // none.
    if (c.post) leaf.post_run = rec("post", c.post_fails);
    if (c.mid_persistent) mid.persistent_post_run = rec("mid");
    if (c.root_persistent) root.persistent_post_run = rec("root");
    auto st = GracefulShutdown(leaf);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(calls, c.want);
  }
}

// Holds a signal task whose effects can be inspected. The task is declared last and so destroyed
// first: its profiling server logs while stopping, and needs the logger still alive.
struct TaskFixture {
  TaskFixture(bool service, std::string address)
      : root("trelvix", ""),
        task(root, log::Entry(&logger), service, [address] { return address; },
             [this](int code) { exits.push_back(code); }) {
    logger.SetOutput(buf);
    logger.SetLevel(log::Level::kTrace);
    // A fatal entry is recorded in the same list as a normal exit and does not end the test
    // program, so 1 in the list stands for a fatal entry and 0 for an orderly stop.
    logger.SetExitFunc([this](int code) { exits.push_back(code); });
  }
  log::Logger logger;
  std::shared_ptr<log::BufferWriter> buf = std::make_shared<log::BufferWriter>();
  command::Command root;
  std::vector<int> exits;
  SignalTask task;
};

TEST(SignalTaskTest, UserSignalTogglesProfilingServer) {
  int port = FreePort();
  // A fixed port is needed here, as the test must probe the same address before, during and after
  // the server runs.
  TaskFixture f(true, fmt::format("127.0.0.1:{}", port));
  EXPECT_FALSE(Accepts(port));
  f.task.Handle(SIGUSR2);
  EXPECT_TRUE(Accepts(port));
  f.task.Handle(SIGUSR2);
  EXPECT_FALSE(Accepts(port));
  std::string out = f.buf->Contents();
  EXPECT_THAT(out, HasSubstr(fmt::format("msg=\"starting pprof server\" address=\"127.0.0.1:{}\"", port)));
  EXPECT_THAT(out, HasSubstr("level=warning msg=\"stopped pprof server\""));
  EXPECT_THAT(out, HasSubstr("level=info msg=\"received signal\" sig=\"User defined signal 2\""));
  // Toggling the server must not end the process.
  EXPECT_TRUE(f.exits.empty());
}

TEST(SignalTaskTest, FailedStartCountsAsOn) {
  // Keeps its port bound until the end of the test, so the task's own attempt to listen there
  // fails.
  auto busy = http::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  TaskFixture f(true, (*busy)->BoundAddress());
  f.task.Autostart(true);
  EXPECT_TRUE(f.task.pprof().On());
  std::string out = f.buf->Contents();
  EXPECT_THAT(out, HasSubstr("starting pprof server"));
  EXPECT_THAT(out, HasSubstr("level=error msg=\"unable to start pprof server\" error=\"listen tcp"));
  // The failed start left the state on, so this toggle stops and does not try to listen again;
  // with no server to shut down, the stop still succeeds and is logged.
  f.task.Handle(SIGUSR2);
  EXPECT_FALSE(f.task.pprof().On());
  EXPECT_THAT(f.buf->Contents(), HasSubstr("stopped pprof server"));
}

TEST(SignalTaskTest, TerminateRunsPostRunThenExitsZero) {
  struct Case {
    int sig;
    bool service, fail, pprof_on;
    std::vector<int> exits;
    std::vector<std::string> has;
  } cases[] = {
      {SIGTERM, true, false, true, {0}, {"sig=Terminated", "post-run", "stopped pprof server"}},
      {SIGINT, false, false, false, {0}, {"sig=Interrupt", "post-run"}},
      {SIGTERM, true, true, false, {1}, {"level=fatal msg=\"unable to stop trelvix\" error=\"cannot stop\""}},
      {SIGUSR2, false, false, false, {}, {"received signal"}},
  };
  // In the failing row Handle returns after the fatal entry and never reaches its exit with 0, so
  // the list holds just 1. The user signal on a root that is not a service is logged and has no
  // other effect.
  for (const auto& c : cases) {
    TaskFixture f(c.service, fmt::format("127.0.0.1:{}", FreePort()));
    f.root.post_run = [&c, &f](command::Command&, const command::Args&) -> Status {
      log::Entry(&f.logger).Warning("post-run");
      if (c.fail) return Fail("cannot stop");
      return {};
    };
    // Starts the server first, so that the terminate signal has one to stop.
    if (c.pprof_on) f.task.Handle(SIGUSR2);
    f.task.Handle(c.sig);
    EXPECT_EQ(f.exits, c.exits) << c.sig;
    for (const auto& h : c.has) EXPECT_THAT(f.buf->Contents(), HasSubstr(h));
    // After a successful stop the server must be off; the failing row is exempt because Handle
    // returns before it gets to the server.
    EXPECT_FALSE(f.task.pprof().On() && !c.fail);
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Polls the log until `text` shows up; false when the child never writes it.
bool WaitFor(const std::string& path, const std::string& text) {
  // At most 1000 tries with 10 ms between them, so about ten seconds before giving up.
  for (int i = 0; i < 1000; ++i) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The whole path in a child process: the framework's pre-run starts the signal task, two
// user signals 2 toggle the server, terminate ends the process with status 0.
TEST(SignalProcessTest, ToggleTwiceThenTerminate) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "clisig-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  std::string path = dir + "/trelvix.log";
  int port = FreePort();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Called in the child because fork copies only the calling thread: the thread that receives
    // the signals must be started here.
    BlockSignals();
    auto h = New("service", true, std::nullopt, "", {}, "");
    // _exit leaves without running the test program's exit handlers in the child. The codes differ
    // by cause: 3 for a failed New, 4 for an Execute that returned with success, 5 for one that
    // failed.
    if (!h) _exit(3);
    State().config_dirs = {dir + "/none"};
    h->root.use = "trelvix";
    // The action never returns, so an exit with status 0 can come only from the signal task.
    h->root.run = [](command::Command&, const command::Args&) -> Status {
      while (true) pause();
    };
    // At trace level the file also holds the info entry for each signal and the detailed version
    // entry, both checked below.
    auto st = Execute({"--log-target", "file", "--log-file-path", path, "--log-format", "keyvalue",
                       "--log-level", "trace", "--debug-address", fmt::format("127.0.0.1:{}", port)});
    _exit(st ? 4 : 5);
  }
  ASSERT_TRUE(WaitFor(path, "starting trelvix..."));
  EXPECT_FALSE(Accepts(port));
  kill(pid, SIGUSR2);
  // Pending signals of the same number merge into one, so the second toggle is sent only after the
  // log shows the first was handled.
  ASSERT_TRUE(WaitFor(path, "starting pprof server"));
  // The log line is written before the server is started, so the port is polled for up to about a
  // second.
  for (int i = 0; i < 100 && !Accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(Accepts(port));
  kill(pid, SIGUSR2);
  ASSERT_TRUE(WaitFor(path, "stopped pprof server"));
  // No polling is needed here: the stop is logged after the server's Stop has returned.
  EXPECT_FALSE(Accepts(port));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Tells a regular exit from death by the signal itself, which would mean that the default effect
  // was taken.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string out = ReadFile(path);
  EXPECT_THAT(out, HasSubstr("msg=\"received signal\" sig=Terminated"));
  EXPECT_THAT(out, HasSubstr("level=warning msg=\"stopping trelvix...\" version=0.1.1"));
  EXPECT_THAT(out, HasSubstr("level=trace msg=\"verbose version info\""));
  // The receipt is logged before the post-run hooks run, so the stopping line must come later in
  // the file.
  EXPECT_LT(out.find("received signal"), out.find("stopping trelvix..."));
  std::filesystem::remove_all(dir);
}

TEST(SignalProcessTest, DefaultEffectBeforeTheTask) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    BlockSignals();
    while (true) pause();
  }
  // No wait for the child is needed: whether the signal comes before or after the blocking, its
  // default effect ends the child.
  kill(pid, SIGUSR2);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child must die from the signal itself, as the receiving thread raises it again with the
  // default action when no task is set.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGUSR2);
}

}  // namespace
}  // namespace trelvix::cli
