/*
 * Tests flags mostly through a Command: arguments go into ParseFlags, and the results are read
 * back as value text, changed marks, typed getters or error messages. The usage block is checked
 * on a bare FlagSet instead. Parsing changes the flags' values and marks, so table cases build a
 * new command each time and do not see one another's state.
 */
#include "platform/command/flag.h"

#include <gtest/gtest.h>

#include "platform/command/command.h"

namespace trelvix::command {
namespace {

// A command with one option of each kind, parsed fresh per case.
std::unique_ptr<Command> Fixture() {
  auto c = std::make_unique<Command>("app", "");
  // The only persistent flag here; the others are the command's own. LookupFlag in the tests has
  // to find both kinds.
  c->PersistentFlags().String("config", 'c', "", "file");
  c->Flags().Bool("verbose", 'v', false, "more");
  c->Flags().Bool("quiet", 'q', false, "less");
  c->Flags().Int("count", 'n', 3, "how many");
  c->Flags().DurationFlag("requeue", 0, std::chrono::minutes(5), "period");
  return c;
}

// Each row checks one flag's value and the remaining positional arguments. In "-vn7" the boolean v
// takes no argument, so n follows in the same word and receives 7. After "--" everything is
// positional, so verbose stays false, and the "--" itself is dropped. A lone "-" is positional as
// well.
TEST(ParseFlags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string flag;
    std::string value;
    std::vector<std::string> positional;
  } cases[] = {
      {{"--config", "a.yaml"}, "config", "a.yaml", {}},
      {{"--config=a.yaml"}, "config", "a.yaml", {}},
      {{"--config="}, "config", "", {}},
      {{"-c", "b.json", "x"}, "config", "b.json", {"x"}},
      {{"-cb.json"}, "config", "b.json", {}},
      {{"-c=b.json"}, "config", "b.json", {}},
      {{"--verbose"}, "verbose", "true", {}},
      {{"--verbose=false"}, "verbose", "false", {}},
      {{"-vq"}, "quiet", "true", {}},
      {{"-vn7"}, "count", "7", {}},
      {{"--requeue", "90s"}, "requeue", "1m30s", {}},
      {{"--requeue=1h30m"}, "requeue", "1h30m0s", {}},
      {{"a", "--", "--verbose", "-x"}, "verbose", "false", {"a", "--verbose", "-x"}},
      {{"-", "b"}, "verbose", "false", {"-", "b"}},
  };
  for (const auto& c : cases) {
    auto cmd = Fixture();
    auto pos = cmd->ParseFlags(c.args);
    ASSERT_TRUE(pos.has_value()) << c.args[0] << ": " << pos.error().What();
    // ValueText prints the canonical form rather than the argument, which is why "90s" is expected
    // as "1m30s".
    EXPECT_EQ(cmd->LookupFlag(c.flag)->ValueText(), c.value) << c.args[0];
    EXPECT_EQ(*pos, c.positional) << c.args[0];
  }
}

// Fixes the wording users see. A value error names the flag with its short form when it has one,
// as in "-v, --verbose", and then appends the value's own parse message; "--requeue" has no short
// form and appears alone.
TEST(ParseFlags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"-c"}, "flag needs an argument: 'c' in -c"},
      {{"--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {{"--requeue", "soon"},
       "invalid argument \"soon\" for \"--requeue\" flag: time: invalid duration \"soon\""},
      {{"-n", "two"},
       "invalid argument \"two\" for \"-n, --count\" flag: strconv.ParseInt: parsing \"two\": "
       "invalid syntax"},
  };
  for (const auto& c : cases) {
    auto cmd = Fixture();
    auto pos = cmd->ParseFlags(c.args);
    ASSERT_FALSE(pos.has_value()) << c.args[0];
    EXPECT_EQ(pos.error().What(), c.error);
  }
}

// Separates being given from having a different value: --verbose=false equals the default and
// still counts as given, while the untouched requeue keeps its default text.
TEST(Flag, ChangedOnlyWhenGiven) {
  auto cmd = Fixture();
  ASSERT_TRUE(cmd->ParseFlags({"--verbose=false"}).has_value());
  Flag* v = cmd->LookupFlag("verbose");
  Flag* r = cmd->LookupFlag("requeue");
  EXPECT_TRUE(v->changed);  // given, even with the default value
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->def_value, "5m0s");
  EXPECT_EQ(r->TypeName(), "duration");
  EXPECT_EQ(r->ValueText(), "5m0s");
}

TEST(Flag, TypedGetters) {
  auto cmd = Fixture();
  // The hexadecimal count shows that integer flags accept a base prefix: 0x10 is read as 16.
  ASSERT_TRUE(cmd->ParseFlags({"--count=0x10", "--requeue=2s"}).has_value());
  EXPECT_EQ(cmd->Flags().GetInt("count").value(), 16);
  EXPECT_EQ(cmd->Flags().GetDuration("requeue").value(), std::chrono::seconds(2));
  // The flag exists but holds an int, so the boolean getter fails on its type rather than on its
  // name.
  EXPECT_FALSE(cmd->Flags().GetBool("count").has_value());
  EXPECT_EQ(cmd->Flags().GetString("missing").error().What(),
            "flag accessed but not defined: missing");
}

// Defaults equal to the type's zero value, here the empty config and the false dry-run, get no
// "(default ...)" suffix. A string default is quoted and the others are not.
TEST(FlagUsages, AlignedAndShowsNonZeroDefaults) {
  FlagSet set;
  set.String("config", 'c', "", "Load configuration");
  set.String("metrics-address", 0, ":8080", "Bind address.");
  set.Bool("dry-run", 0, false, "Run in noop.");
  set.Bool("on", 0, true, "On by default.");
  set.DurationFlag("requeue", 0, std::chrono::minutes(5), "Period");
  // The definer returns a reference to the stored flag, so hiding it here takes effect in the set.
  set.Bool("secret", 0, false, "hidden").hidden = true;
  // The order is by name, not by definition. The widest visible left part has 30 characters, so
  // every description starts after 33.
  EXPECT_EQ(set.FlagUsages(),
            "  -c, --config string            Load configuration\n"
            "      --dry-run                  Run in noop.\n"
            "      --metrics-address string   Bind address. (default \":8080\")\n"
            "      --on                       On by default. (default true)\n"
            "      --requeue duration         Period (default 5m0s)\n");
}

TEST(StringSlice, FirstUseReplacesDefaultLaterUsesAppend) {
  auto cmd = std::make_unique<Command>("app", "");
  cmd->Flags().StringSlice("tag", 't', {"x"}, "tags");
  // Mixes the long and short forms to show that both feed the same list. "a,b" drops the default
  // x, and "c" is appended.
  ASSERT_TRUE(cmd->ParseFlags({"--tag=a,b", "-t", "c"}).has_value());
  EXPECT_EQ(cmd->Flags().GetStringSlice("tag").value(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cmd->LookupFlag("tag")->ValueText(), "[a,b,c]");
}

}  // namespace
}  // namespace trelvix::command
