#pragma once

// The hidden `generate` subtree: configuration templates (environment, YAML, TOML), the
// root command's description as JSON, and the command reference as manual pages or
// Markdown. Everything reads the live command tree and store; nothing changes them.

#include <ostream>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"
#include "platform/command/command.h"
#include "platform/config/store.h"

namespace trelvix::cli {

// "unsupported format": `generate config usage` was given another format than json.
const Error& ErrUnsupportedFormat();

// Adds generate (alias gen) with doc (manpage, markdown) and config (env, yaml, toml,
// usage) under the framework's root. Every command of the subtree is hidden.
void InitGen();
// Registers --year and --current-date on the manpage command.
void InitGenDoc(command::Command& manpage);
// Registers --only-config on the env command.
void InitGenConf(command::Command& env);

// What the generators read: the root command (name, texts, annotations, options), the store
// and the key delimiter.
struct GenSource {
  const command::Command& root;
  const config::Store& store;
  std::string delimiter = "-";
};

// The templates. Failed writes print "unable to output print" to standard output and go on.
void WriteEnvTemplate(const GenSource& src, bool only_config, std::ostream& out);
Status WriteYamlTemplate(const GenSource& src, std::ostream& out);
void WriteTomlTemplate(const GenSource& src, std::ostream& out);
// The root command's description: long, name, primary, short, type, use.
Status WriteUsageJson(const command::Command& root, std::ostream& out);

// Actions of the subtree, reading the framework's state.
Status GenConfEnvCmdRunE(command::Command& cmd, const command::Args& args);
Status GenConfYamlCmdRunE(command::Command& cmd, const command::Args& args);
Status GenConfTomlCmdRunE(command::Command& cmd, const command::Args& args);
// Pre-run check of `usage`: the one argument must be "json".
Status GenConfUsagePreRunE(command::Command& cmd, const command::Args& args);
Status GenConfUsageCmdRunE(command::Command& cmd, const command::Args& args);
Status GenDocManCmdRunE(command::Command& cmd, const command::Args& args);
Status GenDocMdCmdRunE(command::Command& cmd, const command::Args& args);

}  // namespace trelvix::cli
