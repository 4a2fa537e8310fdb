// The framework's commands as a user meets them: output, errors and exit statuses.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "test/cli/run_process.h"

namespace trelvix::testing {
namespace {

// Each row is one run of the program. In the expected errors the quotes carry a backslash, since
// the message appears in escaped form on standard error.
TEST(Binary, CommandsAndExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_starts_with;  // exact start of standard output
    std::string err_contains;     // empty: not checked
  } cases[] = {
      {{"--version"}, 0, "trelvix version 0.1.1\n", ""},
      {{"version"}, 0, "trelvix version 0.1.1\n", ""},
      {{"version", "extra-arg"}, 0, "trelvix version 0.1.1\n", ""},
      {{"version", "--verbose", "--buildinfo"}, 0, "trelvix version 0.1.1\nbuilder: ", ""},
      {{"version", "-b"}, 0, "path\ttrelvix\n", ""},
      {{"completion"}, 0, "", ""},
      {{"config"},
       0,
       "Manage configuration options\n\nUsage:\n  trelvix config [command]\n\nAliases:\n  config, "
       "conf\n",
       ""},
      {{"conf", "--help"}, 0, "Manage configuration options\n\nUsage:", ""},
      {{"help", "version"},
       0,
       "Print version information\n\nUsage:\n  trelvix version [flags]\n",
       ""},
      {{"config", "show"}, 1, "", "accepts 1 arg(s), received 0"},
      {{"config", "show", "json", "yaml"}, 1, "", "accepts 1 arg(s), received 2"},
      {{"nope"}, 1, "", "unknown command \\\"nope\\\" for \\\"trelvix\\\""},
      {{"config", "shw"}, 1, "", "unknown command \\\"shw\\\" for \\\"trelvix config\\\""},
      {{"--nope"}, 1, "", "unknown flag: --nope"},
      {{"version", "-x"}, 1, "", "unknown shorthand flag: 'x' in -x"},
      {{"--requeue", "soon", "version"},
       1,
       "",
       "invalid argument \\\"soon\\\" for \\\"--requeue\\\" flag"},
      {{"--dry-run=maybe", "version"}, 1, "", "strconv.ParseBool"},
      {{"--requeue", "1h30m", "--dry-run=false", "version"}, 0, "trelvix version 0.1.1\n", ""},
      // Nonoperational commands neither apply nor check the log format; the root does.
      {{"--log-format", "bogus", "version"}, 0, "trelvix version 0.1.1\n", ""},
      {{"--log-format", "bogus"}, 1, "", "unknown log format: bogus"},
      {{"--log-level", "verbose", "version"}, 1, "", "verbose"},
      {{"--log-level", "WARN", "version"}, 0, "trelvix version 0.1.1\n", ""},
  };
  for (const auto& c : cases) {
    // A new sandbox for each row, so files left by one command cannot affect the next.
    Sandbox box;
    ProcessResult r = box.Run(c.args);
    std::string name = c.args.empty() ? "" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
    // Compares just the prefix, which leaves the rest of the help and build output free to change.
    // An empty expectation matches any output, so rows with one check the status and perhaps the
    // error text.
    EXPECT_EQ(r.out.substr(0, c.out_starts_with.size()), c.out_starts_with) << name << "\n"
                                                                            << r.out;
    if (!c.err_contains.empty()) {
      EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << name << "\n" << r.err;
    }
  }
}

TEST(Binary, UsageIsPrintedForCommandLineErrorsOnly) {
  Sandbox box;
  // An argument error comes before the pre-run hook: the usage text precedes the fatal line.
  ProcessResult r = box.Run({"config", "show"});
  // rfind with position 0 can match only at the very start, so this asserts that standard error
  // begins with the usage text, not merely that it contains it.
  EXPECT_EQ(r.err.rfind("Usage:\n  trelvix config show <extension> [flags]\n", 0), 0u) << r.err;
  // The completion command silences its usage from the start.
  r = box.Run({"completion", "extra"});
  EXPECT_EQ(r.status, 1);
  // The run still fails with status 1, but without usage text anywhere on standard error.
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
}

TEST(Binary, RootHelpListsVisibleCommandsAndSortedGlobalOptions) {
  Sandbox box;
  ProcessResult r = box.Run({"--help"});
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Available Commands:\n  completion  Generate a completion script\n"
                       "  config      Manage configuration options\n"
                       "  help        Help about any command\n"
                       "  version     Print version information\n"),
            std::string::npos)
      << r.out;
  // The completion command that shells call is hidden and must not show up in the help.
  EXPECT_EQ(r.out.find("__complete"), std::string::npos);
  // The options are located by their printed form, including the indentation that stands in for a
  // missing short flag; comparing the offsets then checks the alphabetical order.
  size_t config = r.out.find("  -c, --config string");
  size_t dry = r.out.find("      --dry-run ");
  size_t requeue = r.out.find("      --requeue duration ");
  ASSERT_NE(config, std::string::npos);
  EXPECT_LT(config, dry);
  EXPECT_LT(dry, requeue);
  EXPECT_NE(r.out.find("(default 5m0s)"), std::string::npos);
  EXPECT_NE(
      r.out.find(
          "Supported extensions: json, toml, yaml, yml, properties, props, prop, hcl, tfvars, "
          "dotenv, env, ini\n"),
      std::string::npos);
}

TEST(Binary, ConfigShowUnsupportedExtensionWritesNothing) {
  Sandbox box;
  ProcessResult r = box.Run({"config", "show", "xml"});
  EXPECT_EQ(r.status, 1);
  // The refusal must come before any output: neither standard output nor the temporary directory
  // may hold a partial result.
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(box.tmp().path() / "trelvix-config.xml"));
}

TEST(Binary, ConfigShowWritesOnlyItsOwnFile) {
  Sandbox box;
  // An argument that is not a plain extension cannot steer the write elsewhere.
  box.tmp().Write("trelvix-config./keep", "");
  // The "keep" file makes "trelvix-config." an existing directory. Joined to that prefix, the
  // argument would give "trelvix-config./../victim.yaml", which resolves to victim.yaml in the
  // temporary directory, so the check below would notice a write there.
  ProcessResult r = box.Run({"config", "show", "/../victim.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(box.tmp().path() / "victim.yaml"));
  // A link planted under the predictable name is not followed.
  auto target = box.tmp().Write("target", "precious");
  // The link has the very name that "config show json" uses for its file. The command has to fail
  // and the target has to keep its content; checking the status alone would not show whether the
  // target had been overwritten first.
  std::filesystem::create_symlink(target, box.tmp().path() / "trelvix-config.json");
  r = box.Run({"config", "show", "json"});
  EXPECT_EQ(r.status, 1);
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "precious");
}

TEST(Binary, ConfigShowLeavesItsFileInTmpdir) {
  Sandbox box;
  ProcessResult r = box.Run({"config", "show", "yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto file = box.tmp().path() / "trelvix-config.yaml";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The file and standard output should carry the same text; comparing the sizes is a cheap check
  // for that.
  EXPECT_EQ(std::filesystem::file_size(file), r.out.size());
  // 0644 less the mask (the child inherits ours).
  mode_t mask = umask(0);
  // umask can be read only by setting it, so the old value is put back at once. Files created
  // between the two calls would get no mask.
  umask(mask);
  auto perms = std::filesystem::status(file).permissions();
  // With a mask of 022 the expected mode is 0644, with 077 it is 0600.
  EXPECT_EQ(static_cast<unsigned>(perms) & 0777u, 0644u & ~static_cast<unsigned>(mask));
}

TEST(Binary, CompletionScriptsLeaveHiddenCommandsOut) {
  Sandbox box;
  for (std::string shell : {"bash", "zsh", "powershell"}) {
    ProcessResult r = box.Run({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_NE(r.out.find("trelvix"), std::string::npos) << shell;
    // The search is case-sensitive, so the word "Generate" in a command description does not trip
    // it.
    EXPECT_EQ(r.out.find("generate"), std::string::npos) << shell;
  }
  ProcessResult r = box.Run({"__completeNoDesc", ""});
  // An exact comparison: the empty last argument asks for all candidates, and a hidden command
  // would appear as an extra line.
  EXPECT_EQ(r.out, "completion\nconfig\nhelp\nversion\n:4\n");
}

}  // namespace
}  // namespace trelvix::testing
