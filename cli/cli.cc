/*
 * Builds the process-wide command tree and configuration store and runs one command line against
 * them. New has to come first: it resets the single Framework behind State, settles the delimiter
 * and replacer, and only then lets the Init steps register their options. Execute binds the
 * persistent options to the store and hands the arguments to the root, whose pre-run hook sets up
 * logging and the signal task. Failures travel back as a Status until Run logs them at fatal level
 * and exits with 1.
 */
#include "cli/cli.h"

#include <cstdlib>
#include <map>

#include "cli/completion_cmd.h"
#include "cli/config_file.h"
#include "cli/config_show.h"
#include "cli/generate.h"
#include "cli/version_cmd.h"
#include "version/version.h"

namespace trelvix::cli {
namespace {

// The annotation key that MarkIsNonoperational writes and PersistentPreRun reads, on the root in
// both cases.
constexpr std::string_view kNonoperational = "nonoperational";

// Keeps an unset variable (nullopt) apart from one set to the empty string.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The default text form of a map value: map[k:v k2:map[...]] with keys in order.
std::string MapText(const nlohmann::json& v) {
  // Works by recursion: {"a":{"b":1},"c":[true,null]} becomes map[a:map[b:1] c:[true <nil>]].
  if (v.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += " ";
      first = false;
      out += it.key() + ":" + MapText(it.value());
    }
    return out + "]";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + MapText(v[i]);
    return out + "]";
  }
  // Strings are returned as they are, because dump() would put them in quotes.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return v.dump();
}

Status PersistentPreRun(command::Command& cmd, const command::Args&) {
  Framework& fw = State();
  cmd.silence_usage = true;
  if (auto st = SetLoggingBasic(); !st) return st;
  // Walks up to the root, since the mark depends on the top-level ancestor: for config show json
  // it is config, two levels up, that sets it.
  for (const command::Command* c = &cmd; c != nullptr; c = c->Parent()) MarkIsNonoperational(*c);
  // Looked up, not indexed: the trace line below shows the annotations, where an operational
  // command has no such entry.
  const auto mark = fw.root->annotations.find(std::string(kNonoperational));
  if (mark == fw.root->annotations.end() || mark->second.empty()) {
    if (auto st = SetLoggingHook(); !st) return st;
    StartSignalTask(cmd);
  }
  // Asked first so that the texts are not built when nobody will see them.
  if (fw.logger.logger().IsEnabled(log::Level::kTrace)) {
    fw.logger.Trace("settings: " + MapText(fw.store->AllSettings()));
    nlohmann::json annotations(fw.root->annotations);
    fw.logger.Trace("annotations: " + MapText(annotations));
  }
  return {};
}

}  // namespace

Framework& State() {
  static Framework* fw = new Framework();  // lives until the process ends
  return *fw;
}

// Reads the delimiter at the time of the call, so a name joined before New has set it would use
// the default.
std::string Key(std::initializer_list<std::string_view> words) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += State().key_delimiter;
    out += w;
  }
  return out;
}

void MarkIsNonoperational(const command::Command& cmd) {
  // Lets only direct children of the root through: the root has no parent, and for a deeper
  // command the parent has one itself. A subcommand that happens to be called version therefore
  // sets no mark.
  if (cmd.Parent() == nullptr || cmd.Parent()->HasParent()) return;
  static constexpr std::string_view kNames[] = {"config", "completion", "generate", "version"};
  for (std::string_view n : kNames) {
    if (cmd.Name() == n) {
      State().root->annotations[std::string(kNonoperational)] = "true";
      return;
    }
  }
}

void InitRoot() {
  Framework& fw = State();
  command::Command& root = *fw.root;
  root.Flags().Bool("version", 0, false, "Print version information");
  std::string exts;
  for (const auto& e : config::SupportedExtensions()) exts += (exts.empty() ? "" : ", ") + e;
  root.PersistentFlags().String("config", 'c', "",
                                "Load configuration from this file. The path may be absolute or "
                                "relative. Supported extensions: " +
                                    exts);
  root.OnInitialize(OnCommandInit);
  fw.store->AllowEmptyEnv(true);
  fw.store->AutomaticEnv();
}

Result<Handles> New(std::string_view type, bool primary, std::optional<log::Entry> logger,
                    std::string_view key_delimiter, const std::vector<std::string>& replacer,
                    std::string_view common_name) {
  // Checked before anything is touched, so a refused call leaves the existing framework as it was.
  if (replacer.size() % 2 != 0) {
    return Failf("the replacer list needs old/new pairs, got {} entries", replacer.size());
  }
  Framework& fw = State();
  // Destroys the previous store and tree; Handles and references from an earlier New are invalid
  // from here on.
  fw = Framework();
  fw.getenv = ProcessEnv;
  fw.type = std::string(type);
  // A given list takes the place of the default pair and is not added to it.
  if (!replacer.empty()) {
    fw.env_replacer.clear();
    for (size_t i = 0; i < replacer.size(); i += 2)
      fw.env_replacer.emplace_back(replacer[i], replacer[i + 1]);
  }
  if (!key_delimiter.empty()) fw.key_delimiter = std::string(key_delimiter);
  fw.logger = logger.value_or(log::Entry());
  // Created only now because the store receives the delimiter and the replacer at construction.
  fw.store =
      std::make_unique<config::Store>(config::Store::Options{fw.key_delimiter, fw.env_replacer});

  fw.root = std::make_unique<command::Command>();
  command::Command& root = *fw.root;
  root.args = command::NoArgs();
  root.persistent_pre_run = PersistentPreRun;
  // Errors are reported through LogFatal, so the command tree does not print them as well.
  root.silence_errors = true;
  root.disable_auto_gen_tag = true;
  root.version = std::string(version::Version());

  // These steps reach the root and the store through State(), so both must exist already.
  InitRoot();
  InitCmpl();
  InitConf();
  InitGen();
  InitLog();
  InitVersion();

  root.annotations["type"] = std::string(type);
  root.annotations["primary"] = primary ? "true" : "false";
  root.annotations["commonname"] = std::string(common_name);
  if (type == "service") {
    root.pre_run = DaemonPreRunE;
    root.post_run = DaemonPostRunE;
    InitPProf();
  }
  return Handles{*fw.store, root};
}

Status Execute(const std::vector<std::string>& args) {
  Framework& fw = State();
  if (!fw.root) return Fail("the command line framework was not built");
  for (command::Flag* f : fw.root->PersistentFlags().All()) {
    // The binding happens before the arguments are parsed, so the adapter asks the option for its
    // state and value on demand. It holds a plain pointer, which works because the tree that owns
    // the option lives in the same framework as the store.
    auto adapter = std::make_shared<config::FuncFlag>(
        f->name, f->TypeName(), [f] { return f->changed; }, [f] { return f->ValueText(); });
    if (auto st = fw.store->BindFlag(adapter); !st) return st;
  }
  fw.root->SetArgs(args);
  return fw.root->Execute();
}

void LogFatal(const Error& err, std::source_location where) {
  Framework& fw = State();
  // An error with a FatalMessage is logged with that message and its fields, any other with its
  // own text.
  if (const auto* fm = err.As<FatalMessage>()) {
    fw.logger.WithFields(fm->fields).Fatal(fm->message, where);
  } else {
    fw.logger.Fatal(err.What(), where);
  }
}

void Run(int argc, char** argv) {
  // Skips the program name; with argc = 0 the range is empty and does not start past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto st = Execute(args); !st) {
    LogFatal(st.error());
    std::exit(1);  // the fatal entry ends the process; this covers a logger that returns
  }
}

}  // namespace trelvix::cli
