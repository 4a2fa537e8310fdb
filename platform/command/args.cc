/*
 * Each function returns a closure that a command stores and calls with itself and its positional
 * arguments. An empty Status accepts them; a failure carries the message for the user.
 */
#include "platform/command/args.h"

#include <algorithm>

#include "platform/command/command.h"

namespace trelvix::command {

ArgRule NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Status {
    // Only the first word is named in the error, however many there are.
    if (!args.empty())
      return Failf("unknown command {} for {}", Quote(args[0]), Quote(cmd.CommandPath()));
    return {};
  };
}

ArgRule ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Status { return {}; };
}

ArgRule ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    // The cast keeps the comparison signed, so a negative n matches no argument list.
    if (static_cast<int>(args.size()) != n)
      return Failf("accepts {} arg(s), received {}", n, args.size());
    return {};
  };
}

ArgRule OnlyValidArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Status {
    for (const auto& a : args) {
      if (std::find(cmd.valid_args.begin(), cmd.valid_args.end(), a) == cmd.valid_args.end()) {
        return Failf("invalid argument {} for {}", Quote(a), Quote(cmd.CommandPath()));
      }
    }
    return {};
  };
}

ArgRule MatchAll(std::vector<ArgRule> rules) {
  // The closure owns the rules, so it can outlive this call.
  return [rules = std::move(rules)](const Command& cmd,
                                    const std::vector<std::string>& args) -> Status {
    for (const auto& r : rules) {
      // The first failure wins and later rules do not run; an empty list accepts everything.
      if (auto st = r(cmd, args); !st) return st;
    }
    return {};
  };
}

}  // namespace trelvix::command
