/*
 * Runs whole command lines against a small command tree and compares the recorded hook calls, the
 * two output streams and the returned error with what is expected. A fixture owns the tree, and
 * its hooks append to a shared call log, so the log shows both which steps ran and in what order.
 * Each test or table case builds a fresh fixture, because execution fills the log, the streams and
 * the option values. The help tests compare the full text, so a change of spacing or section order
 * in the renderer shows up here.
 */
#include "platform/command/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace trelvix::command {
namespace {

// A small tree: app (runnable, persistent --config), app conf (alias c) with show (exactly
// 1 argument), app secret (hidden), app gen (no action).
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "An app");
  // Non-owning pointers into the tree under root; they are valid as long as root is.
  Command* conf = nullptr;
  Command* show = nullptr;
  // Filled by the initializer and by the hooks from Record, in the order they run.
  std::vector<std::string> calls;
  std::ostringstream out, err;

  Tree() {
    root->long_text = "App does things.";
    root->version = "1.2.3";
    root->args = NoArgs();
    root->Flags().Bool("version", 0, false, "Print version information");
    root->PersistentFlags().String("config", 'c', "", "Load configuration from this file");
    root->run = Record("root.run");
    // The lambda holds this, as do the hooks from Record, so a Tree must stay where it was built;
    // moving it would leave them pointing at the old object.
    root->OnInitialize([this]() -> Status {
      calls.push_back("init");
      return {};
    });
    auto c = std::make_unique<Command>("conf", "Manage configuration");
    c->aliases = {"c"};
    c->args = NoArgs();
    auto s = std::make_unique<Command>("show <extension>", "Display the configuration");
    s->args = ExactArgs(1);
    s->valid_args = {"json", "yaml"};
    s->run = Record("show.run");
    s->pre_run = Record("show.pre");
    s->post_run = Record("show.post");
    s->Flags().Bool("pretty", 'p', false, "Pretty output");
    // The child is attached before c is moved into the root, since c is null afterwards. The
    // reference stays good because the commands are held by pointer and do not move themselves.
    show = &c->AddCommand(std::move(s));
    conf = &root->AddCommand(std::move(c));
    auto hidden = std::make_unique<Command>("secret", "Hidden");
    hidden->hidden = true;
    hidden->run = Record("secret.run");
    root->AddCommand(std::move(hidden));
    // Without an action or children this command is not available, so the help listing in
    // RootLayout leaves it out although it is not hidden.
    root->AddCommand(std::make_unique<Command>("gen", "Generate things"));
    // The streams are set on the root alone; the tests read the output of subcommands from them as
    // well.
    root->SetOut(&out);
    root->SetErr(&err);
  }

  // Logs the hook's own label and then the command being executed, which need not be the hook's
  // owner: a root hook run for show gives "root.ppre(show yaml)".
  Hook Record(std::string name) {
    return [this, name](Command& cmd, const Args& args) -> Status {
      std::string line = name + "(" + cmd.Name();
      for (const auto& a : args) line += " " + a;
      calls.push_back(line + ")");
      return {};
    };
  }

  // Takes the words after the program name.
  Status Run(std::vector<std::string> args) {
    root->SetArgs(std::move(args));
    return root->Execute();
  }
};

// Neither show nor conf has a persistent pre-run hook, so the root's runs. For post-run conf's
// hook is found first and the root's is not run as well. The option and its value, "-c f.json", do
// not reach the hooks as arguments.
TEST(Execute, RunsHooksInOrderWithNearestPersistentHooks) {
  Tree t;
  t.root->persistent_pre_run = t.Record("root.ppre");
  t.root->persistent_post_run = t.Record("root.ppost");
  t.conf->persistent_post_run = t.Record("conf.ppost");  // nearer than the root's
  ASSERT_TRUE(t.Run({"conf", "show", "yaml", "-c", "f.json"}).has_value());
  EXPECT_EQ(t.calls, (std::vector<std::string>{"init", "root.ppre(show yaml)",
                                               "show.pre(show yaml)", "show.run(show yaml)",
                                               "show.post(show yaml)", "conf.ppost(show yaml)"}));
  // The option was parsed while running show but belongs to the root, so its value is read back
  // there.
  EXPECT_EQ(t.root->LookupFlag("config")->ValueText(), "f.json");
  EXPECT_EQ(t.root->Executed(), t.show);
}

// The log ends at the pre-run hook: neither show's post-run nor the root's persistent post-run
// follows an action that failed.
TEST(Execute, FailingActionSkipsPostRunAndReturnsTheError) {
  Tree t;
  t.root->persistent_post_run = t.Record("root.ppost");
  t.show->run = [](Command&, const Args&) -> Status { return Fail("boom"); };
  auto st = t.Run({"conf", "show", "json"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "boom");
  EXPECT_EQ(t.calls, (std::vector<std::string>{"init", "show.pre(show json)"}));
}

TEST(Execute, InitializerErrorStopsBeforeArgumentRule) {
  Tree t;
  // Runs after the fixture's own initializer. The command line also lacks show's argument, so
  // getting this error and not "accepts 1 arg(s), received 0" proves the order.
  t.root->OnInitialize([]() -> Status { return Fail("no config"); });
  auto st = t.Run({"conf", "show"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "no config");
}

TEST(Execute, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"nope"}, "unknown command \"nope\" for \"app\""},
      {{"conf", "shw"}, "unknown command \"shw\" for \"app conf\""},
      {{"conf", "show"}, "accepts 1 arg(s), received 0"},
      {{"c", "show", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"conf", "show", "json", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--config"}, "flag needs an argument: --config"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto st = t.Run(c.args);
    ASSERT_FALSE(st.has_value()) << c.args[0];
    EXPECT_EQ(st.error().What(), c.error);
    // rfind with position 0 can match only at the start, so this is a prefix test. The usage must
    // follow the error line directly.
    EXPECT_EQ(t.err.str().rfind("Error: " + c.error + "\nUsage:", 0), 0u) << t.err.str();
  }
}

TEST(Execute, SilencedErrorsAndUsagePrintNothing) {
  Tree t;
  t.root->silence_errors = true;
  // Set on the command that fails, while the errors are silenced on the root; together they leave
  // the stream empty.
  t.show->silence_usage = true;
  EXPECT_FALSE(t.Run({"conf", "show"}).has_value());
  EXPECT_EQ(t.err.str(), "");
  // Usage is silenced per command: another command still prints it, without the error line.
  Tree u;
  u.root->silence_errors = true;
  EXPECT_FALSE(u.Run({"conf", "show"}).has_value());
  EXPECT_EQ(u.err.str().rfind("Usage:\n  app conf show <extension> [flags]\n", 0), 0u)
      << u.err.str();
}

TEST(Execute, HelpVersionAndCommandsWithoutAction) {
  struct Case {
    std::vector<std::string> args;
    std::string starts_with;
  } cases[] = {
      {{"--version"}, "app version 1.2.3\n"},
      {{"conf"}, "Manage configuration\n\nUsage:\n  app conf [command]\n"},
      {{"conf", "show", "--help"},
       "Display the configuration\n\nUsage:\n  app conf show <extension> [flags]\n"},
      {{"help", "conf", "show"}, "Display the configuration\n\nUsage:\n"},
      {{"conf", "-h"}, "Manage configuration\n\nUsage:"},
      {{"gen"}, "Generate things\n"},
  };
  // Help and version text goes to the output stream and counts as success, even for conf and gen,
  // which have no action.
  for (const auto& c : cases) {
    Tree t;
    ASSERT_TRUE(t.Run(c.args).has_value()) << c.args[0];
    EXPECT_EQ(t.out.str().rfind(c.starts_with, 0), 0u) << t.out.str();
    // None of these runs an action (the help command runs the initializers).
    for (const auto& call : t.calls) EXPECT_EQ(call, "init") << c.args[0];
  }
}

// The option is among the root's local ones, not its persistent ones, so show does not inherit it
// and reports it as unknown.
TEST(Execute, VersionOnlyOnTheRoot) {
  Tree t;
  auto st = t.Run({"conf", "show", "json", "--version"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "unknown flag: --version");
}

// Blanks inside the braces are accepted, and an unknown field makes the execution fail.
TEST(Execute, VersionTemplate) {
  Tree t;
  t.root->SetVersionTemplate("{{.Use}} v{{ .Version }}\n");
  ASSERT_TRUE(t.Run({"--version"}).has_value());
  EXPECT_EQ(t.out.str(), "app v1.2.3\n");
  Tree bad;
  bad.root->SetVersionTemplate("{{.Nope}}");
  EXPECT_FALSE(bad.Run({"--version"}).has_value());
}

// Hiding a command affects listings, not the lookup by name.
TEST(Execute, HiddenCommandsRunWhenNamed) {
  Tree t;
  ASSERT_TRUE(t.Run({"secret"}).has_value());
  EXPECT_EQ(t.calls.back(), "secret.run(secret)");
}

// The root has both an action and children, hence two usage lines. The help command is listed
// although the fixture does not add it. Options are sorted by name, and one without a short form
// is indented so that the long names line up.
TEST(Help, RootLayout) {
  Tree t;
  t.root->example = "  app --config x.yaml";
  ASSERT_TRUE(t.Run({"--help"}).has_value());
  EXPECT_EQ(t.out.str(),
            "App does things.\n"
            "\n"
            "Usage:\n"
            "  app [flags]\n"
            "  app [command]\n"
            "\n"
            "Examples:\n"
            "  app --config x.yaml\n"
            "\n"
            "Available Commands:\n"
            "  conf        Manage configuration\n"
            "  help        Help about any command\n"
            "\n"
            "Flags:\n"
            "  -c, --config string   Load configuration from this file\n"
            "  -h, --help            help for app\n"
            "      --version         Print version information\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
}

// conf has no action, so the "[flags]" usage line is missing. The root's persistent --config
// appears as a global option, but its local --version does not.
TEST(Help, SubcommandShowsAliasesAndGlobalFlags) {
  Tree t;
  ASSERT_TRUE(t.Run({"conf", "--help"}).has_value());
  EXPECT_EQ(t.out.str(),
            "Manage configuration\n"
            "\n"
            "Usage:\n"
            "  app conf [command]\n"
            "\n"
            "Aliases:\n"
            "  conf, c\n"
            "\n"
            "Available Commands:\n"
            "  show        Display the configuration\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for conf\n"
            "\n"
            "Global Flags:\n"
            "  -c, --config string   Load configuration from this file\n"
            "\n"
            "Use \"app conf [command] --help\" for more information about a command.\n");
}

}  // namespace
}  // namespace trelvix::command
