#include <cstdio>

#include "cli/cli.h"
#include "cli/signals.h"
#include "cmd/trelvix/root.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked set.
  trelvix::cli::BlockSignals();
  auto handles = trelvix::cli::New("service", true, std::nullopt, "", {}, "");
  if (!handles) {
    std::fprintf(stderr, "%s\n", handles.error().What().c_str());
    return 1;
  }
  trelvix::ConfigureRoot(handles->root);
  trelvix::cli::Run(argc, argv);
  return 0;
}
