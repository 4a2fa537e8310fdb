#pragma once

// Argument rules: checks of a command's positional arguments, run before its hooks.

#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::command {

class Command;

using ArgRule = std::function<Status(const Command& cmd, const std::vector<std::string>& args)>;

// Rejects any argument: unknown command "x" for "<path>".
ArgRule NoArgs();
// Accepts and ignores any arguments.
ArgRule ArbitraryArgs();
// Exactly n: "accepts %d arg(s), received %d".
ArgRule ExactArgs(int n);
// Every argument must be one of the command's valid arguments.
ArgRule OnlyValidArgs();
// All of the rules, in order.
ArgRule MatchAll(std::vector<ArgRule> rules);

}  // namespace trelvix::command
