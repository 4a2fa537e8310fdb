/*
 * Logs version data around a daemon's run, registers the profiling options on the root, and runs a
 * command's post-run hooks when a signal, not the return of its action, ends the process.
 * InitPProf needs the root to be in the framework state already.
 */
#include "cli/hooks.h"

#include <string>

#include "cli/cli.h"
#include "version/version.h"

namespace trelvix::cli {
namespace {

void LogVersion(command::Command& cmd, std::string_view verb) {
  Framework& fw = State();
  fw.logger.WithField("version", std::string(version::Version())).Warningf("{} {}...", verb, cmd.Name());
  // Build details go out as a second entry at trace level, so a log kept at warning shows only the
  // first.
  fw.logger
      .WithFields({{"version", std::string(version::Version())},
                   {"builder", std::string(version::Builder())},
                   {"builderextra", std::string(version::BuilderExtra())},
                   {"builddate", std::string(version::BuildDate())},
                   {"toolchainversion", std::string(version::ToolchainVersion())}})
      .Trace("verbose version info");
}

}  // namespace

Status DaemonPreRunE(command::Command& cmd, const command::Args&) {
  LogVersion(cmd, "starting");
  return {};
}

Status DaemonPostRunE(command::Command& cmd, const command::Args&) {
  LogVersion(cmd, "stopping");
  return {};
}

void InitPProf() {
  auto& flags = State().root->PersistentFlags();
  flags.String(Key({"debug", "address"}), 0, "localhost:10001",
               "Listen address of the profiling server. Send USR2 signal to the process to toggle the "
               "server on and off.");
  flags.Bool(Key({"debug", "autostart"}), 0, false, "Start the profiling server automatically at start-up.");
}

Status GracefulShutdown(command::Command& cmd, const command::Args& args) {
  if (cmd.post_run) {
    // A failing post-run hook ends the shutdown here, and no persistent hook runs.
    if (auto st = cmd.post_run(cmd, args); !st) return st;
  }
  for (command::Command* c = &cmd; c != nullptr; c = c->Parent()) {
    // The first hook found ends the walk; it is given the command that ran, not the parent owning
    // the hook.
    if (c->persistent_post_run) return c->persistent_post_run(cmd, args);
  }
  return {};
}

}  // namespace trelvix::cli
