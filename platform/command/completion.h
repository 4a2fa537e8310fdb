#pragma once

// Shell completion. The scripts stay small: they call the program back with the hidden
// request command `__complete <words...> <word being completed>` (or `__completeNoDesc`),
// which prints one candidate per line ("name\tdescription" with descriptions), then a
// line ":<directive>". Hidden commands and options are never offered.

#include <ostream>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/command/command.h"

namespace trelvix::command {

// Bits of the directive line.
inline constexpr int kDirectiveDefault = 0;
inline constexpr int kDirectiveError = 1;
inline constexpr int kDirectiveNoSpace = 2;
inline constexpr int kDirectiveNoFileComp = 4;

inline constexpr std::string_view kCompleteCmd = "__complete";
inline constexpr std::string_view kCompleteNoDescCmd = "__completeNoDesc";

struct Completion {
  std::string value;
  std::string description;
};

struct Completions {
  std::vector<Completion> candidates;
  int directive = kDirectiveDefault;
};

// The candidates for the last word of `words` (the words after the program name).
Completions Complete(Command& root, const std::vector<std::string>& words);

// Adds the hidden request commands to the root unless present.
void AddCompletionRequestCommands(Command& root);

Status GenBashCompletion(const Command& root, std::ostream& out);
Status GenZshCompletion(const Command& root, std::ostream& out);         // with descriptions
Status GenPowerShellCompletion(const Command& root, std::ostream& out);  // without descriptions

}  // namespace trelvix::command
