/*
 * Brings the controller process up in order: packages, command-line state, scheme, root command,
 * then Run. An error from New or a scheme registration goes to stderr and gives exit status 1.
 */
#include <cstdio>
#include <memory>

#include "apis/orvel/v1/register.h"
#include "apis/service/v1/register.h"
#include "cli/cli.h"
#include "cli/signals.h"
#include "cmd/trelvix/init.h"
#include "cmd/trelvix/root.h"
#include "platform/kube/scheme.h"

namespace {

int Fail(const trelvix::Error& err) {
  std::fprintf(stderr, "%s\n", err.What().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the blocked set.
  trelvix::cli::BlockSignals();
  trelvix::InitPackages();

  auto scheme = std::make_shared<trelvix::kube::Scheme>();
  trelvix::log::Entry process_log;
  auto handles = trelvix::cli::New("service", true, std::nullopt, "", {}, "");
  if (!handles) return Fail(handles.error());

  if (auto st = trelvix::apis::service::v1::AddToScheme(*scheme); !st) return Fail(st.error());
  if (auto st = trelvix::apis::orvel::v1::AddToScheme(*scheme); !st) return Fail(st.error());

  // The root's settings keep a pointer into handles, which therefore has to outlive Run. Any
  // post-run hook already on the root is wrapped here, not replaced.
  trelvix::ConfigureRoot(handles->root,
                         {.scheme = scheme, .log = process_log, .store = &handles->store});
  trelvix::cli::Run(argc, argv);
  return 0;
}
