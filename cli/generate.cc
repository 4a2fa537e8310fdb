/*
 * Builds the hidden generate subtree and holds the actions of its configuration branch. InitGen
 * creates the commands, lets InitGenDoc and InitGenConf add their options, and moves the finished
 * branches under the framework's root. When run, the template actions bundle the framework's root,
 * store and delimiter through Source and pass them to the writers, while the usage action needs
 * only the root. The manual page and Markdown actions are attached here but do their work from the
 * command tree.
 */
#include "cli/generate.h"

#include "cli/cli.h"
#include "cli/generate_doc.h"

namespace trelvix::cli {
namespace {

// A new command of this subtree should be made here too, or it will show up in listings.
std::unique_ptr<command::Command> Hidden(std::string use, std::string short_text) {
  auto c = std::make_unique<command::Command>(std::move(use), std::move(short_text));
  c->hidden = true;
  return c;
}

}  // namespace

const Error& ErrUnsupportedFormat() {
  // Built on the first call and kept until exit, so the returned reference stays valid and errors
  // can be derived from it.
  static const Error kErr = Error::Sentinel("unsupported format");
  return kErr;
}

void InitGen() {
  auto gen =
      Hidden("generate", "Generate resource based on current available commands and parameters");
  gen->aliases = {"gen"};
  gen->args = command::NoArgs();

  auto doc = Hidden(
      "doc", "Generate a documentation resource, command reference or any other api reference");
  doc->args = command::NoArgs();
  auto man = Hidden("manpage <directory>", "generate the command reference for manpage");
  man->aliases = {"man"};
  man->args = command::ExactArgs(1);
  man->run = GenDocManCmdRunE;
  // Options go on before man is moved into doc below; from then on the pointer is null. The same
  // holds for env and InitGenConf.
  InitGenDoc(*man);
  auto md = Hidden("markdown <directory>", "generate the command reference in markdown");
  md->aliases = {"md"};
  md->args = command::ExactArgs(1);
  md->run = GenDocMdCmdRunE;
  doc->AddCommand(std::move(man));
  doc->AddCommand(std::move(md));

  auto conf = Hidden("config", "Generate a configuration file");
  conf->aliases = {"conf"};
  conf->args = command::NoArgs();
  auto env = Hidden("env", "generate an environment config file");
  env->args = command::NoArgs();
  env->run = GenConfEnvCmdRunE;
  InitGenConf(*env);
  auto yaml = Hidden("yaml", "generate a yaml configuration file");
  yaml->args = command::NoArgs();
  yaml->run = GenConfYamlCmdRunE;
  auto toml = Hidden("toml", "generate a toml config file");
  toml->args = command::NoArgs();
  toml->run = GenConfTomlCmdRunE;
  auto usage = Hidden("usage <extension>", "Output the usage fields in specified format");
  usage->args = command::ExactArgs(1);
  // GenConfUsagePreRunE compares the argument with the first entry only, so a second format added
  // here would still be refused there.
  usage->valid_args = {"json"};
  usage->pre_run = GenConfUsagePreRunE;
  usage->run = GenConfUsageCmdRunE;
  conf->AddCommand(std::move(env));
  conf->AddCommand(std::move(yaml));
  conf->AddCommand(std::move(toml));
  conf->AddCommand(std::move(usage));

  gen->AddCommand(std::move(doc));
  gen->AddCommand(std::move(conf));
  State().root->AddCommand(std::move(gen));
}

void InitGenDoc(command::Command& manpage) {
  // The defaults are fixed when the options are registered, not when the command runs.
  const ProcessStart& start = StartTime();
  manpage.Flags().Int("year", 0, start.year, "The year this work was created");
  manpage.Flags().String("current-date", 0, start.rfc1123z,
                         "Date of the current version in RFC 2822");
}

void InitGenConf(command::Command& env) {
  env.Flags().Bool("only-config", 0, false, "Only output the config field");
}

namespace {

// The result refers to the framework's root and store, so it must not outlive them; the writers
// use it within one call.
GenSource Source() {
  Framework& fw = State();
  return GenSource{*fw.root, *fw.store, fw.key_delimiter};
}

}  // namespace

Status GenConfEnvCmdRunE(command::Command& cmd, const command::Args&) {
  auto only = cmd.Flags().GetBool("only-config");
  if (!only) return std::unexpected(only.error());
  WriteEnvTemplate(Source(), *only, cmd.Out());
  return {};
}

Status GenConfYamlCmdRunE(command::Command& cmd, const command::Args&) {
  // Unlike the other two templates, this writer can fail, and its status becomes the command's.
  return WriteYamlTemplate(Source(), cmd.Out());
}

Status GenConfTomlCmdRunE(command::Command& cmd, const command::Args&) {
  WriteTomlTemplate(Source(), cmd.Out());
  return {};
}

Status GenConfUsagePreRunE(command::Command& cmd, const command::Args& args) {
  const std::string arg = args.empty() ? "" : args.front();
  // The size test comes first, so a missing argument is refused as well. For "xml" the message is
  // "unsupported format xml", and the error still derives from the sentinel.
  if (args.size() != 1 || cmd.valid_args.empty() || arg != cmd.valid_args.front()) {
    return std::unexpected(Error::Derived(fmt::format("{} {}", ErrUnsupportedFormat().What(), arg),
                                          ErrUnsupportedFormat()));
  }
  return {};
}

Status GenConfUsageCmdRunE(command::Command& cmd, const command::Args&) {
  // Goes to the root's output, whereas the templates go to the output of the command that runs.
  // The argument is ignored because the pre-run check has already settled the format.
  return WriteUsageJson(cmd.Root(), cmd.Root().Out());
}

}  // namespace trelvix::cli
