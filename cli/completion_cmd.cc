/*
 * Adds the completion command to the framework's root, with bash, zsh and powershell below it.
 * InitCmpl builds this branch and needs State().root to exist. Running one of the shell commands
 * later hands the root, not the command itself, to the generator, so the script is made from the
 * tree as it stands at that moment.
 */
#include "cli/completion_cmd.h"

#include "cli/cli.h"
#include "platform/command/completion.h"

namespace trelvix::cli {

void InitCmpl() {
  auto cmpl = std::make_unique<command::Command>("completion", "Generate a completion script");
  cmpl->aliases = {"compl"};
  cmpl->args = command::NoArgs();
  cmpl->silence_usage = true;
  // Does nothing and succeeds, so naming no shell prints no script and is no error.
  cmpl->run = [](command::Command&, const command::Args&) -> Status { return {}; };

  auto bash = std::make_unique<command::Command>("bash", "Generates bash completion script");
  bash->long_text =
      "To load completion run\n\n. <(... generate completion bash)\n\n"
      "To configure your bash shell to load completions for each session add to your bashrc\n\n"
      "# ~/.bashrc or ~/.profile\n. <(... generate completion bash)\n";
  bash->args = command::ArbitraryArgs();
  bash->run = CmplBashCmdRunE;

  auto zsh = std::make_unique<command::Command>("zsh", "Generates zsh completion script");
  zsh->args = command::ArbitraryArgs();
  zsh->run = CmplZshCmdRunE;

  auto pwsh =
      std::make_unique<command::Command>("powershell", "Generates powershell completion script");
  pwsh->args = command::ArbitraryArgs();
  pwsh->run = CmplPwrshCmdRunE;

  // The children are attached while cmpl still owns the parent; after the move into the root, cmpl
  // is null.
  cmpl->AddCommand(std::move(bash));
  cmpl->AddCommand(std::move(zsh));
  cmpl->AddCommand(std::move(pwsh));
  State().root->AddCommand(std::move(cmpl));
}

Status CmplBashCmdRunE(command::Command& cmd, const command::Args&) {
  return command::GenBashCompletion(cmd.Root(), cmd.Out());
}

Status CmplZshCmdRunE(command::Command& cmd, const command::Args&) {
  return command::GenZshCompletion(cmd.Root(), cmd.Out());
}

Status CmplPwrshCmdRunE(command::Command& cmd, const command::Args&) {
  return command::GenPowerShellCompletion(cmd.Root(), cmd.Out());
}

}  // namespace trelvix::cli
