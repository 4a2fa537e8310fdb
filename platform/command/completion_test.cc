/*
 * Checks the completion candidates and directive for typed command lines, first by calling
 * Complete directly, then through the request commands as a shell script would. A last test covers
 * the script generators' refusal of unsuitable program names. The tests with a command tree build
 * it anew, since completing adds a help option to the command it resolves.
 */
#include "platform/command/completion.h"

#include <gtest/gtest.h>

#include <sstream>

namespace trelvix::command {
namespace {

// config has no action but is still offered, because its child show is available. The help command
// is added by hand, since Complete is also called here without an execution.
std::unique_ptr<Command> Tree() {
  auto root = std::make_unique<Command>("app", "An app");
  root->run = [](Command&, const Args&) -> Status { return {}; };
  root->PersistentFlags().String("config", 'c', "", "Load configuration");
  root->Flags().Bool("version", 0, false, "Print version");
  auto conf = std::make_unique<Command>("config", "Manage configuration");
  auto show = std::make_unique<Command>("show <extension>", "Display it");
  show->valid_args = {"json", "toml", "yaml", "yml"};
  show->run = root->run;
  conf->AddCommand(std::move(show));
  root->AddCommand(std::move(conf));
  auto cmpl = std::make_unique<Command>("completion", "Generate a completion script");
  cmpl->run = root->run;
  root->AddCommand(std::move(cmpl));
  auto gen = std::make_unique<Command>("generate", "Generate resources");
  gen->hidden = true;
  gen->run = root->run;
  root->AddCommand(std::move(gen));
  root->InitDefaultHelpCmd();
  AddCompletionRequestCommands(*root);
  return root;
}

// Drops the descriptions, which the request command test checks.
std::vector<std::string> Values(const Completions& c) {
  std::vector<std::string> out;
  for (const auto& x : c.candidates) out.push_back(x.value);
  return out;
}

TEST(Complete, Candidates) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> want;
    int directive;
  } cases[] = {
      {{"co"}, {"completion", "config"}, kDirectiveNoFileComp},
      {{""}, {"completion", "config", "help"}, kDirectiveNoFileComp},  // hidden ones left out
      {{"gen"}, {}, kDirectiveNoFileComp},
      {{"config", "show", ""}, {"json", "toml", "yaml", "yml"}, kDirectiveNoFileComp},
      {{"config", "show", "y"}, {"yaml", "yml"}, kDirectiveNoFileComp},
      {{"-c", "x.yaml", "config", "show", "t"}, {"toml"}, kDirectiveNoFileComp},
      {{"config", "show", "--c"}, {"--config"}, kDirectiveNoFileComp},
      {{"--"}, {"--config", "--help", "--version"}, kDirectiveNoFileComp},
      {{"--config", ""}, {}, kDirectiveDefault},  // an option value: files
      {{"help", "con"}, {"config"}, kDirectiveNoFileComp},
  };
  // Candidates are compared in order: "co" must give completion before config, as subcommands are
  // sorted by name. An empty last word stands for a cursor after a blank and matches every
  // candidate on offer.
  for (const auto& c : cases) {
    auto root = Tree();
    Completions got = Complete(*root, c.words);
    EXPECT_EQ(Values(got), c.want) << c.words.back();
    EXPECT_EQ(got.directive, c.directive) << c.words.back();
  }
}

TEST(Complete, RequestCommandPrintsCandidatesAndDirective) {
  auto root = Tree();
  // Would fail any execution that reached it; the request passes because its own empty hook is
  // nearer.
  root->persistent_pre_run = [](Command&, const Args&) -> Status { return Fail("set-up ran"); };
  std::ostringstream out;
  root->SetOut(&out);
  root->SetArgs({"__complete", "con"});
  ASSERT_TRUE(root->Execute().has_value());
  // The 4 is kDirectiveNoFileComp, printed after the candidates.
  EXPECT_EQ(out.str(), "config\tManage configuration\n:4\n");
  // Clears the first answer, so the next comparison sees the second request alone.
  out.str("");
  root->SetArgs({"__completeNoDesc", "config", "show", "j"});
  ASSERT_TRUE(root->Execute().has_value());
  EXPECT_EQ(out.str(), "json\n:4\n");
}

TEST(CompletionScripts, RejectNamesThatWouldInjectShellCode) {
  // The name is refused at the "$".
  auto root = std::make_unique<Command>("app$(touch x)", "");
  std::ostringstream out;
  EXPECT_FALSE(GenBashCompletion(*root, out).has_value());
  EXPECT_FALSE(GenZshCompletion(*root, out).has_value());
  EXPECT_FALSE(GenPowerShellCompletion(*root, out).has_value());
  // Nothing may be written before the name is checked, not even a script's first line.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace trelvix::command
