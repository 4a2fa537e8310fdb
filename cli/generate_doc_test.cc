/*
 * Checks the date handling and both reference generators against a small command tree. Each
 * generator test builds a fresh Tree, writes into its own TempDir and then inspects file names and
 * selected text, so the tests share no state. Page content is matched by fragments rather than in
 * full, which leaves room for changes elsewhere in a page. One test also runs the manual pages
 * through groff when it is installed.
 */
#include "cli/generate_doc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace trelvix::cli {
namespace {

namespace fs = std::filesystem;

TEST(Rfc1123z, ParseCases) {
  struct Case {
    const char* text;
    bool ok;
    ZonedTime want;
  };
  // The accepted rows cover a zero offset, a leap day with a negative half-hour zone, and names in
  // lower case. Each refused row breaks one rule of the form or one range.
  const Case cases[] = {
      {"Wed, 20 Mar 2024 11:52:25 +0000", true, {2024, 3, 20, 11, 52, 25, 0}},
      {"Thu, 29 Feb 2024 23:59:59 -0730", true, {2024, 2, 29, 23, 59, 59, -(7 * 3600 + 30 * 60)}},
      {"wed, 20 mar 2024 11:52:25 +0100", true, {2024, 3, 20, 11, 52, 25, 3600}},
      {"Wed, 20 Mar 2024 11:52:25 UTC", false, {}},      // RFC 1123 with a zone name
      {"2024-03-20T11:52:25Z", false, {}},               // RFC 3339
      {"Wed, 2 Mar 2024 11:52:25 +0000", false, {}},     // one-digit day
      {"Wed, 20 Mar 2024 11:52:25 +0000 x", false, {}},  // extra text
      {"Thu, 29 Feb 2023 10:00:00 +0000", false, {}},    // no leap day
      {"Wed, 20 Mar 2024 24:00:00 +0000", false, {}},
      {"Wed, 20 Mar 2024 11:60:00 +0000", false, {}},
      {"Wed, 20 Foo 2024 11:52:25 +0000", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    auto t = ParseRfc1123z(c.text);
    // An assertion rather than an expectation, because the lines below read either the error or
    // the value and need the matching state.
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok) {
      // Parse, range and extra-text errors share this prefix.
      EXPECT_NE(t.error().What().find("parsing time"), std::string::npos) << t.error().What();
      continue;
    }
    // Comparing the formatted text checks the date and time fields at once. It also normalises
    // case, so the lower-case row compares equal.
    EXPECT_EQ(FormatRfc1123z(*t), FormatRfc1123z(c.want)) << c.text;
    EXPECT_EQ(t->offset_seconds, c.want.offset_seconds) << c.text;
  }
  // The weekday is computed from the date when formatting.
  EXPECT_EQ(FormatRfc1123z({2024, 3, 20, 11, 52, 25, 0}), "Wed, 20 Mar 2024 11:52:25 +0000");
  // Takes the January branch of Weekday: the year counts as 1999, and 1999 + 499 - 19 + 4 + 0 + 1
  // = 2484, with 2484 % 7 = 6, Saturday.
  EXPECT_EQ(FormatRfc1123z({2000, 1, 1, 0, 0, 0, -3600}), "Sat, 01 Jan 2000 00:00:00 -0100");
  // The default of --current-date must be readable by the parser that later receives it.
  EXPECT_TRUE(ParseRfc1123z(StartTime().rfc1123z)) << StartTime().rfc1123z;
}

TEST(YearText, EqualOrRange) {
  EXPECT_EQ(YearText(2024, 2024), "2024");
  EXPECT_EQ(YearText(2019, 2024), "2019-2024");
}

// root (gen stamp off), a runnable child with a grandchild, a hidden child, a child without
// action or available children, and the help command.
struct Tree {
  command::Command root{"tool", "the tool"};
  Tree() {
    // Set on the root alone: its page must lack the generation note, while the page of "sub" must
    // have it.
    root.disable_auto_gen_tag = true;
    root.run = [](command::Command&, const command::Args&) -> Status { return {}; };
    // Holds the characters that need escaping in a manual page: a dot and a quote at the start of
    // a line, a backslash, double quotes and a blank line between paragraphs.
    root.long_text =
        ".starts with a dot\n'and a quote\nback\\slash and \"quotes\"\n\nsecond paragraph";
    root.example = "tool --flag -x";
    root.PersistentFlags().String("config", 'c', "", "Config \"file\"");
    auto run = [](command::Command&, const command::Args&) -> Status { return {}; };
    auto& sub = root.AddCommand(std::make_unique<command::Command>("sub", "a sub command"));
    sub.run = run;
    sub.Flags().Bool("flag", 'f', false, "a flag");
    // The argument part of the use text must not reach file names or links; only "leaf" may appear
    // there.
    auto& leaf = sub.AddCommand(std::make_unique<command::Command>("leaf <x>", "a leaf"));
    leaf.run = run;
    auto& hidden = root.AddCommand(std::make_unique<command::Command>("secret", "hidden"));
    hidden.hidden = true;
    // Runnable itself, so it proves that a hidden parent keeps its whole branch out of the
    // reference.
    hidden.AddCommand(std::make_unique<command::Command>("inner", "under hidden")).run = run;
    root.AddCommand(std::make_unique<command::Command>("empty", "no action"));
    // Adds the help command explicitly, so that the file lists below show it is left out.
    root.InitDefaultHelpCmd();
  }
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/gendoc-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Removes the pages too, also when an assertion ends the test early.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Bare names in a set, because directory iteration has no fixed order.
std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The range in the source text brings in a hyphen, whose escaped form the page test looks for.
ManHeader Header() {
  return ManHeader{"TOOL",
                   "1",
                   {2024, 3, 20, 11, 52, 25, 0},
                   "the tool authors 2019-2024",
                   "System Manager's Manual"};
}

TEST(GenManTree, OnePagePerDocumentedCommand) {
  Tree t;
  TempDir dir;
  ASSERT_TRUE(GenManTree(t.root, Header(), dir.path()));
  // The exact set also proves what is absent: no page for "secret", "inner", "empty" or "help".
  EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"tool.1", "tool-sub.1", "tool-sub-leaf.1"}));
  const std::string root_page = Read(dir.path() / "tool.1");
  // The title line shows month and year only, and the hyphen of the year range is written as \-.
  EXPECT_NE(root_page.find(".TH \"TOOL\" \"1\" \"Mar 2024\" \"the tool authors 2019\\-2024\" "
                           "\"System Manager's Manual\"\n"),
            std::string::npos)
      << root_page;
  EXPECT_EQ(root_page.find("HISTORY"), std::string::npos) << "the root carries no generation note";
  // The zero-width \& keeps the dot from being the first character of the line, where it would
  // start a request. The quote below needs the same.
  EXPECT_NE(root_page.find("\n\\&.starts with a dot\n"), std::string::npos)
      << "a leading dot is no request";
  EXPECT_NE(root_page.find("\n\\&'and a quote\n"), std::string::npos);
  // \e prints a backslash; a bare one would start an escape sequence with the "s" after it.
  EXPECT_NE(root_page.find("back\\eslash"), std::string::npos);
  const std::string sub = Read(dir.path() / "tool-sub.1");
  // Here the full day from the header appears, again with escaped hyphens.
  EXPECT_NE(sub.find(".SH HISTORY\n.PP\n20\\-Mar\\-2024 "), std::string::npos) << sub;
  // The parent comes first, then the child, each named by its full command path.
  EXPECT_NE(sub.find("\\fBtool\\fR(1),\n\\fBtool\\-sub\\-leaf\\fR(1)\n"), std::string::npos) << sub;
  EXPECT_EQ(sub.find("secret"), std::string::npos);
}

// groff is the reader of record: every page renders without a warning.
TEST(GenManTree, GroffRendersWithoutWarnings) {
  if (std::system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "groff not installed";
  Tree t;
  TempDir dir;
  ASSERT_TRUE(GenManTree(t.root, Header(), dir.path()));
  for (const std::string& name : Files(dir.path())) {
    // -ww turns on all warnings, -z drops the rendered output, and 2>&1 sends the messages into
    // the pipe, so anything read there is a complaint.
    const std::string cmd = "groff -man -ww -z " + (dir.path() / name).string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string warnings;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) warnings += buf;
    // pclose returns the exit status of the command, which catches a failure that prints nothing.
    EXPECT_EQ(pclose(p), 0) << name;
    EXPECT_EQ(warnings, "") << name;
  }
}

TEST(GenMarkdownTree, FilesAndLinks) {
  Tree t;
  TempDir dir;
  // The date reaches the note in "tool_sub.md" as 20-Mar-2024; the time of day is not expected
  // there.
  ASSERT_TRUE(GenMarkdownTree(t.root, dir.path(), {2024, 3, 20, 0, 0, 0, 0}));
  EXPECT_EQ(Files(dir.path()),
            (std::set<std::string>{"tool.md", "tool_sub.md", "tool_sub_leaf.md"}));
  const std::string sub = Read(dir.path() / "tool_sub.md");
  EXPECT_TRUE(sub.starts_with("## tool sub\n")) << sub;
  // Links go up to the parent and down to the child, using the same underscore names as the files
  // on disk.
  EXPECT_NE(sub.find("* [tool](tool.md)"), std::string::npos);
  EXPECT_NE(sub.find("* [tool sub leaf](tool_sub_leaf.md)"), std::string::npos);
  EXPECT_NE(sub.find("###### Generated by tool on 20-Mar-2024\n"), std::string::npos);
  const std::string root = Read(dir.path() / "tool.md");
  EXPECT_NE(root.find("* [tool sub](tool_sub.md)"), std::string::npos);
  // Not only is there no file for it, the root's page must not mention it either, as such a link
  // would lead nowhere.
  EXPECT_EQ(root.find("empty"), std::string::npos)
      << "a command without action or children is left out";
  // The generation note is the only level-six heading expected, and the root has it turned off.
  EXPECT_EQ(root.find("######"), std::string::npos);
}

TEST(GenDocTrees, MissingDirectoryIsAnError) {
  Tree t;
  auto man = GenManTree(t.root, Header(), "/nonexistent/dir");
  ASSERT_FALSE(man);
  // The slash after the directory shows that the message names the file that could not be written,
  // not just the directory.
  EXPECT_NE(man.error().What().find("/nonexistent/dir/"), std::string::npos);
  EXPECT_FALSE(GenMarkdownTree(t.root, "/nonexistent/dir", {}));
}

}  // namespace
}  // namespace trelvix::cli
