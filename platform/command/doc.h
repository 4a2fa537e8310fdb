#pragma once

// Command reference writers: manual pages (man(7) macros) and Markdown, one page per
// available command. Hidden commands, their subtrees and the help command are left out.
// A page ends with a generation note unless its command has disable_auto_gen_tag.

#include <chrono>
#include <ostream>
#include <string>

#include "platform/base/error.h"
#include "platform/command/command.h"

namespace trelvix::command {

struct ManHeader {
  std::string title;    // e.g. the root's name in upper case
  std::string section;  // "1" when empty
  std::chrono::system_clock::time_point date;
  std::string source;
  std::string manual;
};

// One page of `cmd` on `out`.
Status GenMan(Command& cmd, const ManHeader& header, std::ostream& out);
// Pages of `cmd` and its available descendants in `dir` (which must exist), named by the
// command path with blanks replaced by "-" and the section as extension.
Status GenManTree(Command& cmd, const ManHeader& header, const std::string& dir);

// One page in Markdown; the note's date is `now`.
Status GenMarkdown(Command& cmd, std::ostream& out,
                   std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// Pages in `dir`, named by the command path with blanks replaced by "_" and ".md".
Status GenMarkdownTree(
    Command& cmd, const std::string& dir,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whether a command gets a page of its own.
bool HasDocPage(const Command& cmd);

}  // namespace trelvix::command
