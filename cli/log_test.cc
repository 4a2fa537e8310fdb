/*
 * Tests the logging set-up from the command line down to the bytes in the log file. The fixture
 * builds a new framework for each run, executes a root command that logs one warning and one info
 * entry, and the tests read the file or the returned error. As the standard logger and the
 * environment are shared by the whole process, both are put back after each test. WriterHook and
 * the option texts are also tested directly.
 */
#include "cli/log.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "platform/base/nlohmann_json.h"
#include "platform/log/entry.h"
#include "platform/log/logger.h"

namespace trelvix::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Gives the whole file as one string; a file that can't be opened reads as empty.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class LogSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
    std::string tmpl = (std::filesystem::temp_directory_path() / "clilog-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/trelvix.log";
    // A value inherited from the caller's environment would override the --log-format of the
    // cases.
    unsetenv("LOG_FORMATTER");
  }
  void TearDown() override {
    unsetenv("LOG_FORMATTER");
    std::filesystem::remove_all(dir_);
    // The hook of the last run still holds the log file as its writer, and set-up has discarded
    // the logger's own output; both would carry over into the next test.
    log::StandardLogger().ClearHooks();
    log::StandardLogger().SetOutput(log::Stderr());
  }
  // Builds the framework and runs the root, whose action logs at warning and info.
  Status Run(std::vector<std::string> args) {
    auto h = New("service", true, std::nullopt, "", {}, "");
    if (!h) return std::unexpected(h.error());
    // A directory that is not created here, so no configuration file of the host can change the
    // results.
    State().config_dirs = {dir_ + "/none"};
    h->root.use = "trelvix";
    // The warning passes the default level and the info entry does not, which lets the cases tell
    // the levels apart. The characters <&> show whether a formatter escapes them.
    h->root.run = [](command::Command&, const command::Args&) -> Status {
      log::Entry().WithField("k", "v").Warning("hello <&>");
      log::Entry().Info("some info");
      return {};
    };
    return Execute(args);
  }
  std::string dir_, path_;
};

TEST_F(LogSetupTest, FormatsAndLevelsIntoAFile) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    // Null leaves the variable unset, while "" sets it to an empty text, which must not replace
    // the format.
    const char* legacy_env;  // LOG_FORMATTER
    std::vector<std::string> has;
    std::vector<std::string> lacks;
    bool json = false;
  } cases[] = {
      {"default pretty, coloured", {}, nullptr, {"\x1b[33mWARNING\x1b[0m[", "hello <&>"}, {"some info", "func="}},
      {"keyvalue", {"--log-format", "keyvalue"}, nullptr, {"level=warning msg=\"hello <&>\" k=v"}, {"\x1b["}},
      {"text is keyvalue", {"--log-format", "text"}, nullptr, {"level=warning msg=\"hello <&>\" k=v"}, {}},
      {"level WARN", {"--log-format", "text", "--log-level", "WARN"}, nullptr, {"hello"}, {"some info"}},
      {"level info", {"--log-format", "text", "--log-level", "info"}, nullptr, {"msg=\"some info\""}, {}},
      {"json", {"--log-format", "json"}, nullptr, {"\"msg\":\"hello <&>\""}, {}, true},
      {"legacy key wins", {"--log-format", "pretty"}, "json", {"\"msg\":\"hello <&>\""}, {}, true},
      {"empty legacy key ignored", {"--log-format", "text"}, "", {"level=warning"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log files are appended to, so lines of the previous case would remain: the JSON case would
    // then try to parse the key-value lines before it.
    std::filesystem::remove(path_);
    if (c.legacy_env) setenv("LOG_FORMATTER", c.legacy_env, 1);
    std::vector<std::string> args = {"--log-target", "file", "--log-file-path", path_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto st = Run(args);
    // Unset before the assertion, which leaves the test at once on failure.
    unsetenv("LOG_FORMATTER");
    ASSERT_TRUE(st) << st.error().What();
    std::string out = Read(path_);
    // This line is logged at warning level by the pre-run hook, so it is expected in every case
    // whatever the level chosen.
    EXPECT_THAT(out, HasSubstr("starting trelvix..."));
    for (const auto& h : c.has) EXPECT_THAT(out, HasSubstr(h));
    for (const auto& l : c.lacks) EXPECT_THAT(out, Not(HasSubstr(l)));
    // Each line has to be a JSON value by itself. With exceptions turned off, parse returns a
    // discarded value for bad text, and the failing line can be printed.
    if (c.json) {
      std::istringstream in(out);
      for (std::string line; std::getline(in, line);) {
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
      }
    }
  }
}

TEST_F(LogSetupTest, SetupErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    // Null where the error comes from the log library and has no sentinel in cli/log.h; then only
    // the text is compared.
    const Error* sentinel;
  } cases[] = {
      {{"--log-level", "verbose"}, "not a valid log level: \"verbose\"", nullptr},
      {{"--log-target", "file"}, "log file path required, but was: ", &ErrLogFilePathRequired()},
      {{"--log-target", "syslog"}, "unknown log target defined", &ErrUnknownLogTarget()},
      {{"--log-target", "syslog", "--log-format", "plain"}, "unknown log format: plain", &ErrUnknownLogFormat()},
      {{"--log-format", "JSON"}, "unknown log format: JSON", &ErrUnknownLogFormat()},
      {{"--log-target", "file", "--log-file-path", "/nonexistent-dir/x.log"},
       "open /nonexistent-dir/x.log: No such file or directory", nullptr},
  };
  // The row with both a bad target and a bad format expects the format error, which fixes the
  // order of the checks in SetLoggingHook.
  for (const auto& c : cases) {
    auto st = Run(c.args);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().What(), c.text);
    if (c.sentinel) {
      EXPECT_TRUE(st.error().Is(*c.sentinel)) << c.text;
    }
  }
}

// The version command succeeds with a format and a target that would each fail for the root, so
// SetLoggingHook is not applied to it.
TEST_F(LogSetupTest, NonoperationalCommandsSkipFormatAndTarget) {
  auto st = Run({"version", "--log-format", "bogus", "--log-target", "syslog"});
  EXPECT_TRUE(st) << st.error().What();
  // The level still applies to them.
  EXPECT_FALSE(Run({"version", "--log-level", "loud"}));
}

TEST_F(LogSetupTest, StartUpFormThenBasic) {
  // New alone leaves the logger as InitLog sets it: warning level with the caller reported.
  // Executing the command then applies the level option and turns caller reporting off.
  ASSERT_TRUE(New("service", true, std::nullopt, "", {}, ""));
  log::Logger& l = log::StandardLogger();
  EXPECT_EQ(l.GetLevel(), log::Level::kWarning);
  EXPECT_TRUE(l.ReportCaller());
  ASSERT_TRUE(Run({"--log-level", "debug", "--log-target", "file", "--log-file-path", path_}));
  EXPECT_EQ(l.GetLevel(), log::Level::kDebug);
  EXPECT_FALSE(l.ReportCaller());
}

TEST_F(LogSetupTest, ExistingFileIsAppended) {
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the run opens it.
  std::ofstream(path_) << "earlier\n";
  ASSERT_TRUE(Run({"--log-target", "file", "--log-file-path", path_, "--log-format", "text"}));
  std::string out = Read(path_);
  // A search backwards from position 0 can match only at the start, so this is a prefix test: the
  // old line must still come first.
  EXPECT_EQ(out.rfind("earlier\n", 0), 0u);
  EXPECT_THAT(out, HasSubstr("hello"));
}

TEST(WriterHookTest, LevelsUpToTheMinimum) {
  auto buf = std::make_shared<log::BufferWriter>();
  WriterHook hook(buf, std::make_shared<log::TextFormatter>(), log::Level::kWarning);
  EXPECT_EQ(hook.Levels(), (std::vector<log::Level>{log::Level::kPanic, log::Level::kFatal,
                                                    log::Level::kError, log::Level::kWarning}));
  // The last level as minimum selects all seven, so no level is left out at the far end.
  WriterHook all(buf, std::make_shared<log::TextFormatter>(), log::Level::kTrace);
  EXPECT_EQ(all.Levels().size(), 7u);
  EXPECT_EQ(LogLevels(), (std::vector<std::string>{"panic", "fatal", "error", "warning", "info",
                                                   "debug", "trace"}));
}

TEST(LogOptionsTest, UsageTexts) {
  ASSERT_TRUE(New("service", true, std::nullopt, "", {}, ""));
  auto& flags = State().root->PersistentFlags();
  struct Case {
    // An empty usage means that the text is not compared in the loop; the one of debug-address is
    // checked in part below.
    std::string name, def, usage;
  } cases[] = {
      {"log-level", "warning",
       "Define minimum log level, one of: panic, fatal, error, warning, info, debug, trace."},
      {"log-target", "stderr", "Define log output target, one of: stdout, stderr, file."},
      {"log-format", "pretty", "Define log format, one of: json, keyvalue, pretty."},
      {"log-file-path", "", "Path to log file. Only required if --log-target is set to file."},
      {"debug-address", "localhost:10001", ""},
      {"debug-autostart", "false", ""},
  };
  for (const auto& c : cases) {
    command::Flag* f = flags.Lookup(c.name);
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->ValueText(), c.def) << c.name;
    if (!c.usage.empty()) {
      EXPECT_EQ(f->usage, c.usage);
    }
  }
  EXPECT_THAT(flags.Lookup("debug-address")->usage,
              HasSubstr("Send USR2 signal to the process to toggle the server on and off."));
}

}  // namespace
}  // namespace trelvix::cli
