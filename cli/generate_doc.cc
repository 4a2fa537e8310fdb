/*
 * Handles the dates of the command reference and starts its generation. A date travels as text in
 * an option, is parsed strictly into a ZonedTime and then goes into the page header; formatting is
 * the reverse path and supplies the option's default. The manual page action checks its directory
 * argument, year and date before it calls the tree writer, so a bad value leaves no partial
 * output. The Markdown action takes the current time instead of an option.
 */
#include "cli/generate_doc.h"

#include <array>
#include <cctype>

#include "cli/cli.h"
#include "cli/generate.h"
#include "platform/command/flag.h"

namespace trelvix::cli {
namespace {

// Only quoted in error messages; ParseRfc1123z spells out the same form step by step, so the two
// must change together.
constexpr std::string_view kLayout = "Mon, 02 Jan 2006 15:04:05 -0700";
// Sunday first, to match the index Weekday returns.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Century years count only when divisible by 400: 2000 is a leap year, 1900 is not.
bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table directly.
int DaysIn(int y, int m) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDaysIn[m - 1];
}

// Day of the week, 0 = Sunday (Sakamoto's method).
int Weekday(int y, int m, int d) {
  static constexpr int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count with the year before, so that a leap day comes last and affects
  // only later dates.
  if (m < 3) y -= 1;
  // For 20 March 2024: 2024 + 506 - 20 + 5 + 2 + 20 = 2537, and 2537 % 7 = 3, Wednesday.
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A cursor over the text: each successful step removes what it matched from rest_, and a failed
// one leaves rest_ alone, so another form can be tried at the same place. Both views point into
// the caller's text, which must outlive the parser.
class TimeParser {
 public:
  explicit TimeParser(std::string_view text) : text_(text), rest_(text) {}

  Status Literal(std::string_view lit) {
    if (!rest_.starts_with(lit)) return Cannot(lit);
    rest_.remove_prefix(lit.size());
    return {};
  }
  // Takes exactly n digits; a longer run leaves the remainder for the next step, which then fails
  // on it. elem is only the layout part named in the error.
  Result<int> Digits(size_t n, std::string_view elem) {
    if (rest_.size() < n) return Cannot(elem);
    int v = 0;
    for (size_t i = 0; i < n; i++) {
      if (!std::isdigit(static_cast<unsigned char>(rest_[i]))) return Cannot(elem);
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    return v;
  }
  template <size_t N>
  Result<int> Name(const std::array<std::string_view, N>& names, std::string_view elem) {
    for (size_t i = 0; i < N; i++) {
      // Compares three letters without regard to case and returns the index from 0, so "mar" among
      // the months gives 2.
      if (rest_.size() >= 3 && EqualFold(rest_.substr(0, 3), names[i])) {
        rest_.remove_prefix(3);
        return static_cast<int>(i);
      }
    }
    return Cannot(elem);
  }
  std::string_view Rest() const { return rest_; }
  std::unexpected<Error> Range(std::string_view what) const {
    return Failf("parsing time {}: {} out of range", command::Quote(text_), what);
  }

 private:
  std::unexpected<Error> Cannot(std::string_view elem) const {
    // rest_ shows where parsing stopped, while text_ keeps the whole input for the message.
    return Failf("parsing time {} as {}: cannot parse {} as {}", command::Quote(text_),
                 command::Quote(kLayout), command::Quote(rest_), command::Quote(elem));
  }
  std::string_view text_;
  std::string_view rest_;
};

}  // namespace

ZonedTime LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // std::tm counts years from 1900 and months from 0.
  return ZonedTime{tm.tm_year + 1900,
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<int>(tm.tm_gmtoff)};
}

std::string FormatRfc1123z(const ZonedTime& t) {
  int off = t.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing, or both parts would carry a minus. An offset of -27000
  // becomes '-', 27000 / 3600 = 7 and 450 % 60 = 30, written "-0730".
  off = off < 0 ? -off : off;
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}",
                     kDays[Weekday(t.year, t.month, t.day)], t.day, kMonths[t.month - 1], t.year,
                     t.hour, t.minute, t.second, sign, off / 3600, (off / 60) % 60);
}

Result<ZonedTime> ParseRfc1123z(std::string_view text) {
  TimeParser p(text);
  ZonedTime t;
  // The day name is checked for its form only, as the date alone decides the day.
  if (auto r = p.Name(kDays, "Mon"); !r) return std::unexpected(r.error());
  if (auto st = p.Literal(", "); !st) return std::unexpected(st.error());
  auto day = p.Digits(2, "02");
  if (!day) return std::unexpected(day.error());
  if (auto st = p.Literal(" "); !st) return std::unexpected(st.error());
  auto month = p.Name(kMonths, "Jan");
  if (!month) return std::unexpected(month.error());
  if (auto st = p.Literal(" "); !st) return std::unexpected(st.error());
  auto year = p.Digits(4, "2006");
  if (!year) return std::unexpected(year.error());
  if (auto st = p.Literal(" "); !st) return std::unexpected(st.error());
  auto hour = p.Digits(2, "15");
  if (!hour) return std::unexpected(hour.error());
  if (auto st = p.Literal(":"); !st) return std::unexpected(st.error());
  auto minute = p.Digits(2, "04");
  if (!minute) return std::unexpected(minute.error());
  if (auto st = p.Literal(":"); !st) return std::unexpected(st.error());
  auto second = p.Digits(2, "05");
  if (!second) return std::unexpected(second.error());
  if (auto st = p.Literal(" "); !st) return std::unexpected(st.error());
  int sign = 1;
  // The test itself consumes the "+", so the branch has nothing left to do and sign stays 1.
  if (p.Literal("+")) {
  } else if (p.Literal("-")) {
    sign = -1;
  } else {
    // Cannot match, since "-" has just failed; it is called for an error that names the whole zone
    // element.
    return std::unexpected(p.Literal("-0700").error());
  }
  auto zh = p.Digits(2, "-0700");
  if (!zh) return std::unexpected(zh.error());
  auto zm = p.Digits(2, "-0700");
  if (!zm) return std::unexpected(zm.error());
  if (!p.Rest().empty())
    return Failf("parsing time {}: extra text: {}", command::Quote(text), command::Quote(p.Rest()));

  t.year = *year;
  // Name counts from 0. The result is 1 to 12, which the DaysIn call below relies on.
  t.month = *month + 1;
  t.day = *day;
  t.hour = *hour;
  t.minute = *minute;
  t.second = *second;
  if (t.day < 1 || t.day > DaysIn(t.year, t.month)) return p.Range("day");
  if (t.hour > 23) return p.Range("hour");
  if (t.minute > 59) return p.Range("minute");
  // A leap second, written 60, is refused.
  if (t.second > 59) return p.Range("second");
  if (*zh > 23 || *zm > 59) return p.Range("time zone offset");
  // The sign covers hours and minutes alike: "-0730" gives -(7 * 3600 + 30 * 60) = -27000.
  t.offset_seconds = sign * (*zh * 3600 + *zm * 60);
  return t;
}

const ProcessStart& StartTime() {
  // Captured on the first call and reused, so the year and the date text come from one reading of
  // the clock.
  static const ProcessStart kStart = [] {
    ZonedTime now = LocalTime(std::time(nullptr));
    return ProcessStart{now.year, FormatRfc1123z(now)};
  }();
  return kStart;
}

std::string YearText(int year, int current_year) {
  if (year == current_year) return std::to_string(year);
  return fmt::format("{}-{}", year, current_year);
}

namespace {

Result<std::filesystem::path> AbsoluteDir(const std::string& arg) {
  std::error_code ec;
  // Resolves against the working directory without checking that the directory exists; a missing
  // one shows up when files are written.
  std::filesystem::path dir = std::filesystem::absolute(arg, ec);
  if (ec) return Failf("{}: {}", arg, ec.message());
  return dir;
}

}  // namespace

Status GenDocManCmdRunE(command::Command& cmd, const command::Args& args) {
  auto dir = AbsoluteDir(args.at(0));
  if (!dir) return std::unexpected(dir.error());
  auto year = cmd.Flags().GetInt("year");
  if (!year) return std::unexpected(year.error());
  // Read at run time, while the default of --year was captured earlier. Normally both agree and
  // the source notice shows a single year.
  const int current_year = LocalTime(std::time(nullptr)).year;
  auto date_text = cmd.Flags().GetString("current-date");
  if (!date_text) return std::unexpected(date_text.error());
  auto date = ParseRfc1123z(*date_text);
  if (!date) return std::unexpected(date.error());

  command::Command& root = cmd.Root();
  std::string title = root.Name();
  // toupper needs an unsigned char value; only the title is upper-cased, and the source notice
  // keeps the name as it is.
  for (char& c : title) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ManHeader header{title, "1", *date,
                   fmt::format("the {} authors {}", root.Name(),
                               YearText(static_cast<int>(*year), current_year)),
                   "System Manager's Manual"};
  return GenManTree(root, header, *dir);
}

Status GenDocMdCmdRunE(command::Command& cmd, const command::Args& args) {
  auto dir = AbsoluteDir(args.at(0));
  if (!dir) return std::unexpected(dir.error());
  return GenMarkdownTree(cmd.Root(), *dir, LocalTime(std::time(nullptr)));
}

bool Documented(const command::Command& cmd) {
  // A root that happens to be named "help" still gets its page; only a help command below another
  // one is left out.
  return cmd.IsAvailable() && !(cmd.HasParent() && cmd.Name() == "help");
}

}  // namespace trelvix::cli
