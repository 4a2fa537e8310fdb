#pragma once

// Run-time profiling handlers under /debug/pprof/: the index, the command line, a CPU
// profile over a period and symbol lookup for program addresses. The execution trace and the
// named profiles of other runtimes (heap, allocs, goroutine, threadcreate, block, mutex) are
// not produced by this process: they answer 501.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trelvix::pprof {

// Set by the owner when its server stops, so a profile in progress ends early.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Receives the lines the CPU profiler prints about itself (its statistics when a profile
// ends), which would otherwise reach standard error outside the logger.
using Notice = std::function<void(std::string_view line)>;

// Registers the handlers on `router`.
void Register(httplib::Server& router, StopFlag stop = std::make_shared<std::atomic<bool>>(false),
              Notice notice = {});

// The names answered with 501, in the order the index lists them.
const std::vector<std::string>& UnsupportedProfiles();

// The process's command line, arguments separated by NUL bytes.
std::string CommandLine();

// Answers a symbol query: `query` holds "0x..." addresses separated by '+' (or blanks);
// each known one gives a line "0x<addr> <name>". Unknown addresses are left out.
std::string LookupSymbols(std::string_view query);

}  // namespace trelvix::pprof
