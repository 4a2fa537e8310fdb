// Help and usage texts of a command, in the layout users of such tools know:
// Usage, Aliases, Examples, Available Commands, Flags, Global Flags.

#include <algorithm>
#include <ostream>

#include "platform/command/command.h"

namespace trelvix::command {
namespace {

// Lets UsageString put exact separators between sections, whatever blank space the text before
// them ends with.
std::string TrimRight(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

}  // namespace

// Each optional section brings its own leading blank line and no trailing line break, so leaving
// one out leaves no gap. The single final line break is added at the return.
std::string Command::UsageString() const {
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  if (HasAvailableSubCommands()) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) out += "\n\nAliases:\n  " + NameAndAliases();
  // The example text is inserted as it stands, so it has to bring its own indentation.
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (HasAvailableSubCommands()) {
    // Minimum width of the name column; a longer name widens it for all rows. The padding below
    // cannot go negative because pad is at least the size of every shown name.
    size_t pad = 11;
    std::vector<Command*> shown;
    for (Command* c : Commands()) {
      if (c->IsAvailable()) {
        shown.push_back(c);
        pad = std::max(pad, c->Name().size());
      }
    }
    out += "\n\nAvailable Commands:";
    for (Command* c : shown) {
      std::string name = c->Name();
      out += "\n  " + name + std::string(pad - name.size(), ' ') + " " + c->short_text;
    }
  }
  std::vector<Flag*> local = LocalFlags();
  // Hidden flags are still in the list, so testing for a visible one avoids a heading with nothing
  // under it.
  if (std::any_of(local.begin(), local.end(), [](Flag* f) { return !f->hidden; })) {
    out += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  }
  std::vector<Flag*> inherited = InheritedFlags();
  if (std::any_of(inherited.begin(), inherited.end(), [](Flag* f) { return !f->hidden; })) {
    out += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  }
  if (HasAvailableSubCommands()) {
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                       CommandPath());
  }
  return out + "\n";
}

// The long text wins and the short one is the fallback. With neither, the output starts directly
// at the usage part.
std::string Command::HelpString() const {
  std::string out;
  std::string text = TrimRight(long_text.empty() ? short_text : long_text);
  if (!text.empty()) out += text + "\n\n";
  if (Runnable() || HasSubCommands()) out += UsageString();
  return out;
}

Status Command::Help() {
  // Has to come before HelpString, which reads the flag lists while building the text.
  InitDefaultHelpFlag();
  Out() << HelpString();
  return {};
}

// Replaces {{.Field}} placeholders in one pass; inserted text is not scanned again. With a version
// of 1.2, "v{{ .Version }}" becomes "v1.2". An unknown field or a missing "}}" fails the whole
// call, and the partial output is dropped.
Result<std::string> RenderTemplate(std::string_view tmpl, const Command& cmd) {
  std::string out;
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      break;
    }
    out.append(tmpl.substr(pos, open - pos));
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) return Fail("template: unclosed action");
    std::string_view field = tmpl.substr(open + 2, close - open - 2);
    while (!field.empty() && field.front() == ' ') field.remove_prefix(1);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    if (field == ".Name") {
      out += cmd.Name();
    } else if (field == ".Use") {
      out += cmd.use;
    } else if (field == ".Version") {
      out += cmd.version;
    } else if (field == ".CommandPath") {
      out += cmd.CommandPath();
    } else if (field == ".Short") {
      out += cmd.short_text;
    } else {
      return Failf("template: can't evaluate {}", field);
    }
    pos = close + 2;
  }
  return out;
}

}  // namespace trelvix::command
