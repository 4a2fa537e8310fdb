#pragma once

// Run-time profiling handlers under /debug/pprof/: the index, the command line, a CPU
// profile over a period, symbol lookup for program addresses, and the execution trace,
// which this runtime does not offer (501).

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trelvix::pprof {

// Set by the owner when its server stops, so a profile in progress ends early.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Registers the handlers on `router`.
void Register(httplib::Server& router, StopFlag stop = std::make_shared<std::atomic<bool>>(false));

// The process's command line, arguments separated by NUL bytes.
std::string CommandLine();

// Answers a symbol query: `query` holds "0x..." addresses separated by '+' (or blanks);
// each known one gives a line "0x<addr> <name>". Unknown addresses are left out.
std::string LookupSymbols(std::string_view query);

}  // namespace trelvix::pprof
