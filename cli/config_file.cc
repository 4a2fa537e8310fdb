/*
 * Finds the configuration file and loads it into the framework's store. An explicit path wins and
 * must be readable; without one, directories are searched and a failed read is tolerated. The
 * root's annotations supply the directory name, so they are settled before the search list is
 * built.
 */
#include "cli/config_file.h"

#include "cli/cli.h"

namespace trelvix::cli {

Status OnCommandInit() {
  Framework& fw = State();
  command::Command& root = *fw.root;
  if (root.annotations["commonname"].empty()) root.annotations["commonname"] = root.Name();
  const std::string common = root.annotations["commonname"];

  std::string file;
  if (command::Flag* f = root.PersistentFlags().Lookup("config")) file = f->ValueText();
  if (file.empty()) file = fw.getenv("CONFIG").value_or("");

  if (!file.empty()) {
    fw.store->SetConfigFile(file);
  } else {
    fw.store->SetConfigName(root.Name());
    // A copy, so the defaults added here do not reach fw.config_dirs. With commonname "tool" and
    // HOME=/home/u they are /home/u/.local/tool, then /etc/tool.
    std::vector<std::string> dirs = fw.config_dirs;
    if (dirs.empty()) {
      std::string home = fw.getenv("HOME").value_or("");
      if (!home.empty()) dirs.push_back(home + "/.local/" + common);
      dirs.push_back("/etc/" + common);
    }
    for (const auto& d : dirs) fw.store->AddConfigPath(d);
  }

  if (auto st = fw.store->ReadInConfig(); !st) {
    if (!file.empty()) {
      // Not a command-line mistake: the usage text would only hide the message.
      if (command::Command* executed = root.Executed()) executed->silence_usage = true;
      return std::unexpected(Error::WithDetail(
          "unable to read config: " + st.error().What(),
          std::make_shared<FatalMessage>("unable to read config",
                                         log::Fields{{"error", st.error().What()}})));
    }
    fw.logger.WithError(st.error()).Debug("no config file loaded");
  }
  // After a search, file is still empty, so the key then holds an empty string.
  fw.store->Set("config", file);
  return {};
}

}  // namespace trelvix::cli
