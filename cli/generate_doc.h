#pragma once

// The command reference: manual pages (man(7)) and Markdown, one file per available
// command, and the date handling of their headers.

#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/command/command.h"

namespace trelvix::cli {

// A civil time with its zone offset, as read from or written in the RFC 1123 form with a
// numeric zone ("Wed, 20 Mar 2024 11:52:25 +0000").
struct ZonedTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int offset_seconds = 0;  // east of UTC
};

// The time at process start, captured once: the defaults of --year and --current-date.
struct ProcessStart {
  int year;
  std::string rfc1123z;
};
const ProcessStart& StartTime();

// `t` in the local zone.
ZonedTime LocalTime(std::time_t t);
std::string FormatRfc1123z(const ZonedTime& t);
// Strict: the day and month names, two-digit day, four-digit year, valid ranges and a
// "+hhmm"/"-hhmm" zone.
Result<ZonedTime> ParseRfc1123z(std::string_view text);

// The year text of the source notice: "2024", or "2019-2024" for an earlier (or later) year.
std::string YearText(int year, int current_year);

struct ManHeader {
  std::string title;    // "TRELVIX"
  std::string section;  // "1"
  ZonedTime date;
  std::string source;  // "the trelvix authors 2024"
  std::string manual;  // "System Manager's Manual"
};

// Whether a command gets its own page or file: available and not the help command.
bool Documented(const command::Command& cmd);

// One page per documented command of the tree below `cmd`, named by the command path with
// "-" between the words and the section as extension. The directory must exist.
Status GenManTree(command::Command& cmd, const ManHeader& header, const std::filesystem::path& dir);
Status GenMan(command::Command& cmd, const ManHeader& header, std::ostream& out);

// One Markdown file per documented command, named by the command path with "_" between the
// words and ".md"; `date` goes into the generation note.
Status GenMarkdownTree(command::Command& cmd, const std::filesystem::path& dir,
                       const ZonedTime& date);
Status GenMarkdown(command::Command& cmd, std::ostream& out, const ZonedTime& date);

}  // namespace trelvix::cli
