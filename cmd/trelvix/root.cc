#include "cmd/trelvix/root.h"

#include <chrono>

namespace trelvix {
namespace {

// The controller itself lands later; until then the root command says so and fails
// rather than pretending to run.
Status RootCmdRunE(command::Command& cmd, const command::Args&) {
  return Failf("{}: running the controller is not yet available in this build", cmd.Name());
}

}  // namespace

void ConfigureRoot(command::Command& root) {
  root.use = "trelvix";
  root.short_text =
      "kubernetes controller for divoz resource generation based on the service states and current "
      "config";
  root.long_text =
      "trelvix is a kubernetes controller for orvel for managing divoz resource generation based "
      "on the orvel "
      "service states and current managed config.\n"
      "\n"
      "Settings are taken from command-line options over environment variables over configuration "
      "file settings "
      "over defaults. Environment variable names are the long option names in upper case with dots "
      "and dashes "
      "replaced by underscores; configuration file keys are the long option names, with dots "
      "marking a subtree.\n"
      "Example: --log-level overrides LOG_LEVEL, which overrides log.level in the configuration "
      "file, which "
      "overrides the default.";
  root.example = "trelvix";

  command::FlagSet& pf = root.PersistentFlags();
  pf.String("kubeconfig", 'k', "",
            "Path to a kubeconfig. Only required if outside of the mgmt-cluster");
  pf.DurationFlag("requeue", 0, std::chrono::minutes(5),
                  "Period to requeue the resource again after reconciliation");
  pf.String("metrics-address", 0, ":8080", "Bind address of the metric endpoint.");
  pf.String("health-address", 0, ":8081", "Bind address of the health endpoint.");
  pf.String("output-data-dir", 0, "/tmp/trelvix/data",
            "The resulting node divoz files are placed in this directory. Missing directories are "
            "created "
            "automatically.");
  pf.Bool("dry-run", 0, false, "Run in noop. Will not do or forward any modifications.");
  root.run = RootCmdRunE;
}

}  // namespace trelvix
