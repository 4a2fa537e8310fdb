/*
 * Runs a tree of commands in which each node owns its children and points back to its parent; flag
 * lookup, streams and the version template climb those parent pointers. Execute always starts at
 * the root: Find picks the target command and the leftover words, then ExecuteCommand parses
 * flags, answers help and version requests, checks arguments and runs the hooks around run. Parsed
 * values live in the Flag objects, so parsing must come before anything that reads them. Failures
 * come back as Status values, which Execute prints.
 */
#include "platform/command/command.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <iostream>

#include "platform/command/completion.h"

namespace trelvix::command {

// The child must not be null. The returned reference stays valid when more children are added,
// because the vector moves only the owning pointers.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// Sorts a copy, so children_ keeps the order of insertion.
std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(),
                   [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

// All names are tried before any alias, so an alias cannot hide a sibling's real name.
Command* Command::FindChild(std::string_view word) const {
  for (const auto& c : children_) {
    if (c->Name() == word) return c.get();
  }
  for (const auto& c : children_) {
    if (std::find(c->aliases.begin(), c->aliases.end(), word) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

std::string Command::Name() const {
  // Without a space, find gives npos and substr returns the whole text; "help [command]" gives
  // "help".
  size_t end = use.find(' ');
  return use.substr(0, end);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use : use;
  // Inherited flags count too, so a command with none of its own can still get the suffix.
  if (!AllFlags().empty() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::string Command::NameAndAliases() const {
  std::string out = Name();
  for (const auto& a : aliases) out += ", " + a;
  return out;
}

// Recurses through HasAvailableSubCommands: a group that cannot run and has only hidden children
// is itself unavailable.
bool Command::IsAvailable() const {
  if (hidden) return false;
  return Runnable() || HasAvailableSubCommands() || (parent_ != nullptr && Name() == "help");
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

namespace {

// The first flag of a name wins, so callers must append in order of precedence.
void AppendUnique(std::vector<Flag*>* out, const std::vector<Flag*>& flags) {
  for (Flag* f : flags) {
    bool seen = std::any_of(out->begin(), out->end(), [&](Flag* o) { return o->name == f->name; });
    if (!seen) out->push_back(f);
  }
}

void SortByName(std::vector<Flag*>* flags) {
  std::stable_sort(flags->begin(), flags->end(),
                   [](Flag* a, Flag* b) { return a->name < b->name; });
}

}  // namespace

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out;
  AppendUnique(&out, flags_.All());
  AppendUnique(&out, persistent_flags_.All());
  SortByName(&out);
  return out;
}

// Climbs from the nearest ancestor, so its flag wins over one of the same name further up. Only
// persistent flags are inherited.
std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> local = LocalFlags();
  std::vector<Flag*> out;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (Flag* f : p->persistent_flags_.All()) {
      bool shadowed =
          std::any_of(local.begin(), local.end(), [&](Flag* l) { return l->name == f->name; });
      if (!shadowed) AppendUnique(&out, {f});
    }
  }
  SortByName(&out);
  return out;
}

// Two sorted runs, local flags first, not one sorted list.
std::vector<Flag*> Command::AllFlags() const {
  std::vector<Flag*> out = LocalFlags();
  AppendUnique(&out, InheritedFlags());
  return out;
}

// Same precedence as AllFlags: own flags, own persistent flags, then each ancestor's persistent
// ones.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShortFlag(char shorthand) const {
  if (Flag* f = flags_.LookupShort(shorthand)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.LookupShort(shorthand)) return f;
  }
  return nullptr;
}

namespace {

// Whether the option word takes the next word as its value.
bool TakesNextWord(const Command& cmd, std::string_view word) {
  if (word.find('=') != std::string_view::npos) return false;
  if (word.starts_with("--")) {
    Flag* f = cmd.LookupFlag(word.substr(2));
    // An unknown flag is taken to need no value, so the next word can still name a subcommand;
    // ParseFlags reports the flag later.
    return f != nullptr && !f->IsBool();
  }
  if (word.size() == 2) {
    Flag* f = cmd.LookupShortFlag(word[1]);
    return f != nullptr && !f->IsBool();
  }
  return false;
}

}  // namespace

// Walks down the tree while words name children, and appends all other words to rest in their
// order. With a --config flag that takes a value, "--config x remote add y" reaches add and leaves
// "--config x y" for ParseFlags.
Command& Command::Find(const Args& args, Args* rest) {
  Command* cmd = this;
  bool descending = true;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      // The "--" itself is kept, because ParseFlags needs it to treat the words after it as
      // positional.
      rest->insert(rest->end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    // A lone "-" is no option and is handled as an ordinary word.
    if (a.size() > 1 && a[0] == '-') {
      rest->push_back(a);
      // Keeps a flag's value with its flag; otherwise a value that equals a child's name would
      // select that child.
      if (descending && !cmd->disable_flag_parsing && TakesNextWord(*cmd, a) &&
          i + 1 < args.size()) {
        rest->push_back(args[++i]);
      }
      continue;
    }
    if (descending && !cmd->disable_flag_parsing) {
      if (Command* child = cmd->FindChild(a)) {
        cmd = child;
        continue;
      }
    }
    // The first word that is no child ends the descent, so a later word is an argument even if it
    // matches a child's name.
    descending = false;
    rest->push_back(a);
  }
  return *cmd;
}

// Sets flags from left to right and returns the other words in order; flags may follow positional
// words. On an error, the flags set before it keep their new values.
Result<Args> Command::ParseFlags(const Args& args) {
  if (disable_flag_parsing) return args;
  Args positional;
  auto set = [](Flag* f, std::string_view value, std::string_view display) -> Status {
    auto st = f->Set(value);
    if (!st) {
      return Failf("invalid argument {} for {} flag: {}", Quote(value), Quote(display),
                   st.error().What());
    }
    return {};
  };
  auto display = [](const Flag* f) {
    return f->shorthand != 0 ? fmt::format("-{}, --{}", f->shorthand, f->name)
                             : fmt::format("--{}", f->name);
  };
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a.starts_with("--")) {
      std::string_view body = std::string_view(a).substr(2);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = LookupFlag(name);
      // The empty name catches words such as "--=x".
      if (f == nullptr || name.empty()) return Failf("unknown flag: --{}", name);
      std::string value;
      if (eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
      } else if (f->IsBool()) {
        // A boolean flag never takes the next word: in "--verbose false" the second word stays
        // positional. Only "--verbose=false" passes a value.
        value = "true";
      } else if (i + 1 < args.size()) {
        // The next word is taken as it is, even when it starts with a dash.
        value = args[++i];
      } else {
        return Failf("flag needs an argument: --{}", name);
      }
      if (auto st = set(f, value, display(f)); !st) return std::unexpected(st.error());
      continue;
    }
    // One or more short forms: -v, -vb, -cfile, -c file, -c=file.
    std::string_view shorts = std::string_view(a).substr(1);
    // Letters are read until one takes a value. With boolean v and b, "-vb" sets both; if c takes
    // a value, "-vcfile" sets v and then c to "file".
    for (size_t j = 0; j < shorts.size(); j++) {
      char c = shorts[j];
      Flag* f = LookupShortFlag(c);
      if (f == nullptr) return Failf("unknown shorthand flag: '{}' in -{}", c, shorts);
      std::string_view after = shorts.substr(j + 1);
      std::string value;
      if (!after.empty() && after[0] == '=') {
        value = std::string(after.substr(1));
        // Ends the letter loop, since the rest of the word was the value.
        j = shorts.size();
      } else if (f->IsBool()) {
        value = "true";
      } else if (!after.empty()) {
        value = std::string(after);
        j = shorts.size();
      } else if (i + 1 < args.size()) {
        // c is the last letter here, so the loop ends without help.
        value = args[++i];
      } else {
        return Failf("flag needs an argument: '{}' in -{}", c, shorts);
      }
      if (auto st = set(f, value, display(f)); !st) return std::unexpected(st.error());
    }
  }
  return positional;
}

// The nearest command with a stream of its own decides, so setting one on the root covers the
// whole tree.
std::ostream& Command::Out() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::Err() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

const std::string& Command::VersionTemplate() const {
  // Static, because the function returns a reference to it.
  static const std::string kDefault = "{{.Name}} version {{.Version}}\n";
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (!c->version_template_.empty()) return c->version_template_;
  }
  return kDefault;
}

void Command::InitDefaultHelpFlag() {
  // An inherited flag counts as well, and the check makes repeated calls harmless.
  if (LookupFlag("help") != nullptr) return;
  // A shorthand of 0 means none; this leaves an existing -h with its owner.
  char shorthand = LookupShortFlag('h') == nullptr ? 'h' : 0;
  std::string name = Name().empty() ? "this command" : Name();
  flags_.Bool("help", shorthand, false, "help for " + name);
}

void Command::InitDefaultHelpCmd() {
  // The lookup also keeps a second Execute from adding the command twice.
  if (children_.empty() || FindChild("help") != nullptr) return;
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->long_text = fmt::format(
      "Help provides help for any command in the application.\n"
      "Simply type {} help [path to command] for full details.",
      Name());
  help->run = [](Command& self, const Args& args) -> Status {
    Args rest;
    // self is the help command, so the search has to start from the root. Any leftover word makes
    // the topic unknown, which prints the root's usage but still returns success.
    Command& target = self.Root().Find(args, &rest);
    if (!rest.empty()) {
      self.Out() << fmt::format("Unknown help topic {}\n",
                                Quote(fmt::format("{}", fmt::join(args, " "))));
      self.Root().InitDefaultHelpFlag();
      self.Out() << self.Root().UsageString();
      return {};
    }
    // Execute gave the flag to the help command only; the target needs it too for its own help
    // text.
    target.InitDefaultHelpFlag();
    return target.Help();
  };
  AddCommand(std::move(help));
}

Status Command::ValidateArgs(const Args& positional) const {
  if (args) return args(*this, positional);
  // Without a rule: a root with children knows no other words; anything else accepts all.
  if (parent_ == nullptr && !children_.empty()) return NoArgs()(*this, positional);
  return {};
}

Status Command::Execute() {
  // Calling this on any node runs the whole tree with the root's arguments.
  if (parent_ != nullptr) return Root().Execute();
  InitDefaultHelpCmd();
  AddCompletionRequestCommands(*this);
  Args rest;
  Command& cmd = Find(args_, &rest);
  // Recorded before parsing, so it is set even when the command fails.
  executed_ = &cmd;
  // Must come before ParseFlags, which would otherwise reject --help as unknown.
  cmd.InitDefaultHelpFlag();
  Status st = ExecuteCommand(cmd, rest);
  if (!st) {
    // Either the command or the root can silence the output; the Status is returned in both cases.
    if (!cmd.silence_errors && !silence_errors) Err() << "Error: " << st.error().What() << "\n";
    if (!cmd.silence_usage && !silence_usage) Err() << cmd.UsageString() << "\n";
  }
  return st;
}

Status Command::ExecuteCommand(Command& cmd, const Args& args) {
  auto positional = cmd.ParseFlags(args);
  if (!positional) return std::unexpected(positional.error());
  if (!cmd.disable_flag_parsing) {
    // Tested before the arguments are checked, so --help works even with wrong positional words,
    // though not with a bad flag.
    if (Flag* help = cmd.LookupFlag("help"); help != nullptr && help->ValueText() == "true") {
      return cmd.Help();
    }
  }
  if (cmd.parent_ == nullptr && !cmd.version.empty()) {
    // Only the root's own boolean flag asks for the version; a "version" flag of another type
    // stays an ordinary flag.
    if (Flag* v = cmd.flags_.Lookup("version");
        v != nullptr && v->IsBool() && v->ValueText() == "true") {
      auto text = RenderTemplate(cmd.VersionTemplate(), cmd);
      if (!text) return std::unexpected(text.error());
      cmd.Out() << *text;
      return {};
    }
  }
  if (!cmd.Runnable()) {
    // Words that name no subcommand are an error, not a request for help.
    if (!positional->empty()) {
      if (auto st = cmd.ValidateArgs(*positional); !st) return st;
    }
    return cmd.Help();
  }
  // These run after flag parsing, so they can rely on flag values, and before the argument check
  // and all hooks.
  for (auto& init : initializers_) {
    if (auto st = init(); !st) return st;
  }
  if (auto st = cmd.ValidateArgs(*positional); !st) return st;
  // Only the nearest persistent hook runs, starting with the command itself; one further up is not
  // called. It receives the target command, not the ancestor that defines it.
  for (Command* c = &cmd; c != nullptr; c = c->parent_) {
    if (c->persistent_pre_run) {
      if (auto st = c->persistent_pre_run(cmd, *positional); !st) return st;
      break;
    }
  }
  if (cmd.pre_run) {
    if (auto st = cmd.pre_run(cmd, *positional); !st) return st;
  }
  // A failure here skips both kinds of post hook, so cleanup that must always happen does not
  // belong in them.
  if (auto st = cmd.run(cmd, *positional); !st) return st;
  if (cmd.post_run) {
    if (auto st = cmd.post_run(cmd, *positional); !st) return st;
  }
  // Same nearest-first rule as for the pre hook, but after the command's own post_run.
  for (Command* c = &cmd; c != nullptr; c = c->parent_) {
    if (c->persistent_post_run) {
      if (auto st = c->persistent_post_run(cmd, *positional); !st) return st;
      break;
    }
  }
  return {};
}

}  // namespace trelvix::command
