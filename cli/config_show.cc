#include "cli/config_show.h"

#include <fstream>
#include <sstream>

#include "cli/cli.h"

namespace trelvix::cli {

void InitConf() {
  Framework& fw = State();
  auto conf = std::make_unique<command::Command>("config", "Manage configuration options");
  conf->aliases = {"conf"};
  conf->args = command::NoArgs();

  auto show = std::make_unique<command::Command>(
      "show <extension>", "Display the currently loaded configuration in specified format");
  show->args = command::ExactArgs(1);
  show->valid_args = config::SupportedExtensions();
  show->run = ConfShowCmdRun;
  conf->AddCommand(std::move(show));
  fw.root->AddCommand(std::move(conf));
}

Status ConfShowCmdRun(command::Command& cmd, const command::Args& args) {
  Framework& fw = State();
  std::string dir = fw.getenv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  const std::string path = fmt::format("{}/{}-config.{}", dir, fw.root->Name(), args.at(0));
  if (auto st = fw.store->WriteConfigAs(path); !st) return st;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: cannot read the written configuration", path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Failf("read {}: failed", path);
  fw.root->Out() << text.str();
  fw.root->Out().flush();
  return {};
}

}  // namespace trelvix::cli
