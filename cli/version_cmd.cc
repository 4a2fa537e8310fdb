/*
 * Adds the version subcommand to the shared root and answers it. InitVersion dereferences
 * State().root, so the root must exist first. The handler writes one of three texts to the root's
 * stream, verbose winning when both flags are set.
 */
#include "cli/version_cmd.h"

#include "cli/cli.h"
#include "version/version.h"

namespace trelvix::cli {

void InitVersion() {
  auto v = std::make_unique<command::Command>("version", "Print version information");
  v->args = command::ArbitraryArgs();
  v->run = VersionCmdRun;
  v->PersistentFlags().Bool("verbose", 'v', false, "Print verbose version info");
  v->PersistentFlags().Bool("buildinfo", 'b', false,
                            "Print the build information embedded in the executable");
  State().root->AddCommand(std::move(v));
}

Status VersionCmdRun(command::Command& cmd, const command::Args&) {
  command::Command& root = cmd.Root();
  std::ostream& out = root.Out();
  // A flag that is not found counts as off.
  auto is_on = [&](std::string_view name) {
    command::Flag* f = cmd.LookupFlag(name);
    return f != nullptr && f->ValueText() == "true";
  };
  if (is_on("verbose")) {
    out << fmt::format("{} version {}\nbuilder: {} ({})\nbuild date: {}\n", root.use, root.version,
                       version::Builder(), version::BuilderExtra(), version::BuildDate());
    out << fmt::format("toolchain: {}\n", version::ToolchainVersion());
  } else if (is_on("buildinfo")) {
    out << version::BuildInfo();
  } else {
    // Rendered whole before writing, so a template error leaves no partial output.
    auto text = command::RenderTemplate(root.VersionTemplate(), root);
    if (!text) return std::unexpected(text.error());
    out << *text;
  }
  // Flushing first lets a buffered write failure show in the check below.
  out.flush();
  if (!out) return Fail("unable to write the version output");
  return {};
}

}  // namespace trelvix::cli
