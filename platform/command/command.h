#pragma once

// A tree of commands. Each command has a use line (its first word is the name), texts,
// argument rule, options and hooks; Execute on the root finds the command named by the
// arguments, parses its options and runs, in this order: --help, --version (root only),
// help for commands without an action, the initializers, the argument rule, the nearest
// persistent pre-run hook, pre-run, the action, post-run and the nearest persistent
// post-run hook. Each step's error ends the execution with that error.

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/command/args.h"
#include "platform/command/flag.h"

namespace trelvix::command {

class Command;

using Args = std::vector<std::string>;
using Hook = std::function<Status(Command& cmd, const Args& args)>;

class Command {
 public:
  Command() = default;
  Command(std::string use, std::string short_text)
      : use(std::move(use)), short_text(std::move(short_text)) {}
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::vector<std::string> aliases;
  std::string short_text;
  std::string long_text;
  std::string example;
  std::vector<std::string> valid_args;  // offered by shell completion
  ArgRule args;  // empty: no subcommands → any; root with subcommands → none
  Hook persistent_pre_run;
  Hook pre_run;
  Hook run;
  Hook post_run;
  Hook persistent_post_run;
  std::map<std::string, std::string> annotations;
  std::string version;
  bool hidden = false;
  bool silence_errors = false;
  bool silence_usage = false;
  bool disable_auto_gen_tag = false;  // documentation writers leave out the generation note
  bool disable_flag_parsing = false;  // every argument is handed to the action as given

  // Adds a child and returns it; the tree owns its commands.
  Command& AddCommand(std::unique_ptr<Command> child);
  Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  bool HasParent() const { return parent_ != nullptr; }
  // Children sorted by name.
  std::vector<Command*> Commands() const;
  Command* FindChild(std::string_view name_or_alias) const;

  std::string Name() const;
  std::string CommandPath() const;
  std::string UseLine() const;
  std::string NameAndAliases() const;
  bool Runnable() const { return static_cast<bool>(run); }
  bool HasSubCommands() const { return !children_.empty(); }
  // Not hidden and either runnable, with available children, or the help command.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;

  // Local options of this command only.
  FlagSet& Flags() { return flags_; }
  // Options of this command that its descendants inherit.
  FlagSet& PersistentFlags() { return persistent_flags_; }
  const FlagSet& Flags() const { return flags_; }
  const FlagSet& PersistentFlags() const { return persistent_flags_; }
  // Local and own persistent options, sorted by name.
  std::vector<Flag*> LocalFlags() const;
  // Persistent options of the ancestors, nearest first on a name clash, sorted by name.
  std::vector<Flag*> InheritedFlags() const;
  // Local, own persistent and inherited options.
  std::vector<Flag*> AllFlags() const;
  // Local, then own persistent, then the ancestors' persistent option of that name.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShortFlag(char shorthand) const;

  // Finds the command the arguments name, starting at this command; `rest` receives the
  // arguments without the command words.
  Command& Find(const Args& args, Args* rest);
  // Parses options for this command and returns the positional arguments.
  Result<Args> ParseFlags(const Args& args);

  void SetArgs(Args args) { args_ = std::move(args); }
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& Out() const;
  std::ostream& Err() const;

  // Initializers run once per execution, after option parsing and before the argument rule.
  void OnInitialize(std::function<Status()> fn) { initializers_.push_back(std::move(fn)); }
  // "{{.Name}} version {{.Version}}\n" unless replaced; fields: Name, Use, Version,
  // CommandPath, Short.
  void SetVersionTemplate(std::string tmpl) { version_template_ = std::move(tmpl); }
  const std::string& VersionTemplate() const;

  // Runs the command line set by SetArgs from the root. On error, prints "Error: <text>"
  // unless errors are silenced and then the usage unless usage is silenced, and returns it.
  Status Execute();
  // The command the last Execute ran (or failed in); null before.
  Command* Executed() const { return executed_; }

  std::string UsageString() const;
  std::string HelpString() const;
  Status Help();

  // Adds the --help/-h option ("help for <name>") unless present.
  void InitDefaultHelpFlag();
  // Adds the help command to a root with children unless present.
  void InitDefaultHelpCmd();

 private:
  Status ExecuteCommand(Command& cmd, const Args& args);
  Status ValidateArgs(const Args& args) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  Args args_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::vector<std::function<Status()>> initializers_;
  std::string version_template_;
  Command* executed_ = nullptr;
};

// Renders a small template of {{.Field}} references against a command.
Result<std::string> RenderTemplate(std::string_view tmpl, const Command& cmd);

}  // namespace trelvix::command
