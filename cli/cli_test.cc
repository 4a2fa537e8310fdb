/*
 * Runs the command line framework inside the test process against a private directory tree. Build
 * makes a fresh framework for a case and points its environment, search directories and output at
 * members of the fixture. Show then executes a real command line and parses what it printed.
 * Because the framework is process-wide, settings made on it have to follow Build, and an old
 * reference into it does not survive the next one.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/base/nlohmann_json.h"

namespace trelvix::cli {
namespace {

namespace fs = std::filesystem;

// A framework built in-process with its own environment and search directories.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's files.
    base_ = fs::temp_directory_path() /
            fs::path("cli-test-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left; a missing directory
    // is no error.
    fs::remove_all(base_);
    fs::create_directories(base_ / "tmp");
    // Sends the files written by config show into the test's own tree.
    env_["TMPDIR"] = (base_ / "tmp").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  // The common name is left empty, so that the lookup of the configuration file has to take it
  // from the root's name.
  void Build(std::string_view delimiter = "", std::vector<std::string> replacer = {}) {
    auto h = New("service", true, std::nullopt, delimiter, replacer, "");
    ASSERT_TRUE(h.has_value()) << h.error().What();
    // The case files are called trelvix.*, so the root needs this name before a command runs.
    h->root.use = "trelvix";
    h->root.run = [](command::Command&, const command::Args&) -> Status { return {}; };
    Framework& fw = State();
    // Set after New, which puts the real environment in place. The lookup reads env_ on each call,
    // so a test may change variables after Build as well.
    fw.getenv = [this](const std::string& k) -> std::optional<std::string> {
      auto it = env_.find(k);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // The store has a lookup of its own, and both must see the same variables.
    fw.store->SetEnvLookup(fw.getenv);
    fw.config_dirs = {(base_ / "home").string(), (base_ / "etc").string()};
    fw.root->SetOut(&out_);
  }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((base_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next step reads it.
    std::ofstream(base_ / rel) << text;
  }

  // The settings after running `args` and then config show json.
  nlohmann::json Show(std::vector<std::string> args = {}) {
    // Appended at the end, so a test's options come before the subcommand words.
    args.insert(args.end(), {"config", "show", "json"});
    // Several runs may share one fixture, and old output in front would break the parse.
    out_.str("");
    auto st = Execute(args);
    EXPECT_TRUE(st.has_value()) << st.error().What();
    // With exceptions off, bad output gives a discarded value, and the caller's comparisons fail
    // where a throw would end the test.
    return nlohmann::json::parse(out_.str(), nullptr, false);
  }

  fs::path base_;
  std::map<std::string, std::string> env_;
  std::ostringstream out_;
};

TEST_F(CliTest, SearchOrderOfDirectories) {
  // Files are given relative to base_, and level is the log level expected from them. The first
  // case shows that warning is the level without any file.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string level;
  } cases[] = {
      {"none", {}, "warning"},
      {"second directory", {{"etc/trelvix.yaml", "log-level: info\n"}}, "info"},
      {"first directory wins",
       {{"home/trelvix.yaml", "log-level: debug\n"},
        {"etc/trelvix.json", R"({"log-level":"info"})"}},
       "debug"},
      {"malformed file in the second is skipped",
       {{"etc/trelvix.yaml", "log-level: [\n"}},
       "warning"},
      {"extension order within a directory",
       {{"etc/trelvix.ini", "log-level = error\n"}, {"etc/trelvix.hcl", "log-level = \"info\"\n"}},
       "info"},
  };
  for (const auto& c : cases) {
    // The cases share one tree, so a file of the last case could otherwise decide this one.
    fs::remove_all(base_ / "home");
    fs::remove_all(base_ / "etc");
    for (const auto& [rel, text] : c.files) Write(rel, text);
    Build();
    auto s = Show();
    EXPECT_EQ(s["log"]["level"], c.level) << c.name;
    // A file found by searching is not recorded; only one named explicitly appears under config.
    EXPECT_EQ(s["config"], "") << c.name;
  }
}

TEST_F(CliTest, ExplicitFileIsRecordedAndMissingOneFails) {
  Write("etc/trelvix.yaml", "log-level: info\n");
  // Its level differs from the one in etc, so trace in the result proves that the named file was
  // used.
  Write("mine.toml", "log-level = \"trace\"\n");
  Build();
  const std::string mine = (base_ / "mine.toml").string();
  auto s = Show({"--config", mine});
  EXPECT_EQ(s["log"]["level"], "trace");
  EXPECT_EQ(s["config"], mine);
  EXPECT_EQ(State().store->GetString("config"), mine);

  // Removed so that the last check can tell whether the failed run wrote the file again.
  fs::remove(base_ / "tmp" / "trelvix-config.json");
  Build();
  // Here the file is named through the environment, not by the option, and a missing one must fail
  // in place of falling back to the search.
  env_["CONFIG"] = (base_ / "missing.yaml").string();
  auto st = Execute({"config", "show", "json"});
  ASSERT_FALSE(st.has_value());
  const auto* fatal = st.error().As<FatalMessage>();
  ASSERT_NE(fatal, nullptr);
  EXPECT_EQ(fatal->message, "unable to read config");
  EXPECT_TRUE(fatal->fields.contains("error"));
  EXPECT_FALSE(fs::exists(base_ / "tmp" / "trelvix-config.json"));  // nothing ran after it
}

TEST_F(CliTest, AnnotationsAndNonoperationalMark) {
  Build();
  command::Command& root = *State().root;
  EXPECT_EQ(root.annotations["type"], "service");
  EXPECT_EQ(root.annotations["primary"], "true");
  EXPECT_EQ(root.annotations["commonname"], "");
  // Running a command fills in the empty common name from the root's name and, as config is a
  // top-level command, sets the mark.
  Show();
  EXPECT_EQ(root.annotations["commonname"], "trelvix");
  EXPECT_EQ(root.annotations["nonoperational"], "true");
  // Only the four top-level commands mark; the root itself is operational.
  MarkIsNonoperational(root);
  // Starts again without the mark that Show left. This replaces the tree that root refers to, so
  // the lines below go through State().
  Build();
  MarkIsNonoperational(*State().root);
  EXPECT_EQ(State().root->annotations.count("nonoperational"), 0u);
  // Running an operational command tests for the mark without adding it.
  ASSERT_TRUE(Execute({}).has_value());
  EXPECT_EQ(State().root->annotations.count("nonoperational"), 0u);
}

TEST_F(CliTest, KeyDelimiterAndReplacer) {
  // Both option names and variables follow the arguments: log.level is the option, and replacing
  // the dot gives LOG__LEVEL.
  Build(".", {".", "__"});
  command::Command& root = *State().root;
  ASSERT_NE(root.PersistentFlags().Lookup("log.level"), nullptr);
  EXPECT_EQ(root.PersistentFlags().Lookup("log-level"), nullptr);
  env_["LOG__LEVEL"] = "error";
  auto s = Show();
  EXPECT_EQ(s["log"]["level"], "error");

  // One entry makes no old/new pair, so New has to refuse it.
  auto odd = New("service", true, std::nullopt, "", {"-"}, "");
  EXPECT_FALSE(odd.has_value());
}

TEST_F(CliTest, ConfigShowNamesItsFileAfterTheRoot) {
  Build();
  // Changed after Build, which shows that the name is read when the command runs.
  State().root->use = "other";
  out_.str("");
  ASSERT_TRUE(Execute({"config", "show", "yaml"}).has_value());
  std::ifstream in(base_ / "tmp" / "other-config.yaml");
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), out_.str());
  // Guards the comparison above, which would also hold if the file and the output were both empty.
  EXPECT_NE(out_.str().find("level: warning"), std::string::npos) << out_.str();
}

}  // namespace
}  // namespace trelvix::cli
