#pragma once

// The command-line and daemon framework of the process: one configuration store and one
// command tree, built once by New and executed once by Run.
//
// The framework's state is process-wide (State()); the logging set-up (cli/log*.cc), the
// service hooks and the signal task (cli/hooks*.cc, cli/signals*.cc) read it from there.

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/command/command.h"
#include "platform/config/store.h"
#include "platform/log/entry.h"

namespace trelvix::cli {

struct Framework {
  std::unique_ptr<config::Store> store;
  std::unique_ptr<command::Command> root;
  // Where the framework's own messages go (the standard logger unless New was given one).
  log::Entry logger;
  // Joins the words of nested keys and of multi-word option names.
  std::string key_delimiter = "-";
  config::Replacer env_replacer = {{"-", "_"}};
  // The type handed to New; "service" makes the root a daemon.
  std::string type;
  // Reads the process environment (CONFIG, HOME, TMPDIR); tests replace it.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // The directories searched for the configuration file; empty: $HOME/.local/<commonname>,
  // then /etc/<commonname>.
  std::vector<std::string> config_dirs;
};

// The framework of this process (empty until New).
Framework& State();

// The words of a multi-word key or option name joined by the key delimiter:
// Key({"log", "level"}) is "log-level" with the default delimiter.
std::string Key(std::initializer_list<std::string_view> words);

struct Handles {
  config::Store& store;
  command::Command& root;
};

// Builds the store and the command tree. An empty key delimiter keeps "-"; an empty
// replacer list keeps the pair "-" → "_", a non-empty one must hold old/new pairs; no
// logger means the standard logger; an empty common name becomes the root's name when
// the configuration file is located. Replaces any framework built before (tests).
Result<Handles> New(std::string_view type, bool primary, std::optional<log::Entry> logger,
                    std::string_view key_delimiter, const std::vector<std::string>& replacer,
                    std::string_view common_name);

// Binds the root's persistent options to the store and executes `args` (the words after
// the program name). Returns the error instead of ending the process; an error that
// carries a FatalMessage is meant to be logged with that message and its fields.
Status Execute(const std::vector<std::string>& args);

// Execute with the process's arguments; logs an error at fatal level (status 1).
void Run(int argc, char** argv);

// An error whose fatal log line has its own message and fields (as "unable to read
// config" with the cause as field "error").
struct FatalMessage : ErrorDetail {
  FatalMessage(std::string m, log::Fields f) : message(std::move(m)), fields(std::move(f)) {}
  std::string message;
  log::Fields fields;
};

// Logs an error of Execute at fatal level on the framework's logger, naming `where` as the
// caller when caller reporting is on.
void LogFatal(const Error& err, std::source_location where = std::source_location::current());

// The top-level config, completion, generate and version commands are nonoperational:
// marks the root with the annotation nonoperational=true when `cmd` is one of them.
void MarkIsNonoperational(const command::Command& cmd);

// Construction steps of the framework's own commands.
void InitRoot();
void InitCmpl();
void InitConf();
void InitVersion();

// --- provided by the logging set-up (cli/log*.cc) ---
// Registers the four logging options and puts the standard logger in its start-up form.
void InitLog();
// Applies the configured level, switches caller reporting off, applies the legacy key.
Status SetLoggingBasic();
// Chooses format and target and installs the log hook (operational commands only).
Status SetLoggingHook();

// --- provided by the service hooks and the signal task (cli/hooks*.cc, cli/signals*.cc) ---
// Registers --debug-address and --debug-autostart (type "service" only).
void InitPProf();
Status DaemonPreRunE(command::Command& cmd, const command::Args& args);
Status DaemonPostRunE(command::Command& cmd, const command::Args& args);
// Starts the signal task for the executing command (operational commands only).
void StartSignalTask(command::Command& cmd);

}  // namespace trelvix::cli
