/*
 * Works out what could complete a half-typed command line by resolving it against the live command
 * tree, and writes shell scripts that ask the program for the answer. The hidden request commands
 * connect the two: a script runs one with the words typed so far, the command passes them to
 * Complete and prints the result as lines of text. The line format, a tab before a description and
 * a last line of a colon and the directive number, is shared by the request commands and the
 * scripts, so a change to one must be made in the others.
 */
#include "platform/command/completion.h"

#include <algorithm>

namespace trelvix::command {
namespace {

// Candidates are printed one per line, so a line break in an option's text would be read as a
// further candidate. Without a line break find returns npos and the whole text is kept.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// True if the word after this one is its value: "--config" or "-c" for a string option.
// "--config=x" already carries its value, and unknown options, switches and longer short forms
// such as "-cx" give false.
bool TakesValue(const Command& cmd, const std::string& word) {
  if (word.size() < 2 || word[0] != '-' || word.find('=') != std::string::npos) return false;
  Flag* f = nullptr;
  if (word.starts_with("--")) {
    f = cmd.LookupFlag(std::string_view(word).substr(2));
  } else if (word.size() == 2) {
    f = cmd.LookupShortFlag(word[1]);
  }
  return f != nullptr && !f->IsBool();
}

// Keeps the name order of Commands(). Names are matched against the prefix, aliases are not. The
// help command passes the first test whatever IsAvailable says, so the second test is what keeps
// it out when it is hidden.
void AddSubcommands(const Command& cmd, const std::string& prefix, Completions* out) {
  for (Command* c : cmd.Commands()) {
    if (!c->IsAvailable() && c->Name() != "help") continue;
    if (c->hidden) continue;
    if (c->Name().starts_with(prefix)) out->candidates.push_back({c->Name(), c->short_text});
  }
}

}  // namespace

// The order of the checks matters: an option's value comes first, then an option name, then help
// topics, and last subcommands and fixed arguments. For "-c x.yaml config show t" the command is
// show, the option and its value are skipped, and "t" is matched against show's valid arguments.
Completions Complete(Command& root, const std::vector<std::string>& words) {
  Completions out;
  out.directive = kDirectiveNoFileComp;
  std::string current = words.empty() ? "" : words.back();
  // Everything but the word being completed. The empty case is split off because end() - 1 is not
  // valid on an empty vector.
  std::vector<std::string> before(words.begin(), words.empty() ? words.end() : words.end() - 1);
  Args rest;
  Command& cmd = root.Find(before, &rest);
  // Adds --help to the command if it is missing so that it can be offered; this changes the tree,
  // which is why the root is not const.
  cmd.InitDefaultHelpFlag();
  if (!rest.empty() && TakesValue(cmd, rest.back())) {
    out.directive = kDirectiveDefault;  // an option value: let the shell complete files
    return out;
  }
  // From here on an option is being typed, so the block returns even when nothing matches. In
  // "--config=x" the value is part of the word, and files are completed.
  if (current.size() > 0 && current[0] == '-') {
    if (current.find('=') != std::string::npos) {
      out.directive = kDirectiveDefault;
      return out;
    }
    for (Flag* f : cmd.AllFlags()) {
      if (f->hidden) continue;
      std::string long_form = "--" + f->name;
      if (long_form.starts_with(current))
        out.candidates.push_back({long_form, FirstLine(f->usage)});
      // "-" offers both forms of an option, "-c" matches the short form alone and "--c" the long
      // form alone. A shorthand of 0 means there is none.
      if (f->shorthand != 0 && !current.starts_with("--")) {
        std::string short_form = std::string("-") + f->shorthand;
        if (short_form.starts_with(current))
          out.candidates.push_back({short_form, FirstLine(f->usage)});
      }
    }
    return out;
  }
  std::vector<std::string> positional;
  // Drops options together with their separate values; a lone "-" counts as an argument. The extra
  // step cannot pass the end, as a last word that takes a value has already returned above.
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i].size() > 1 && rest[i][0] == '-') {
      if (TakesValue(cmd, rest[i])) i++;
      continue;
    }
    positional.push_back(rest[i]);
  }
  // The words after help name a command from the root, so its children are offered. Leftover words
  // mean that the topic was not found, and nothing is offered. A root that is itself called help
  // has no parent and is completed normally.
  if (cmd.Name() == "help" && cmd.HasParent()) {
    Args help_rest;
    Command& topic = root.Find(positional, &help_rest);
    if (help_rest.empty()) AddSubcommands(topic, current, &out);
    return out;
  }
  // Candidates are offered for the first argument only.
  if (positional.empty()) {
    AddSubcommands(cmd, current, &out);
    for (const auto& v : cmd.valid_args) {
      if (v.starts_with(current)) out.candidates.push_back({v, ""});
    }
  }
  // Files are left to the shell only if the command has neither children nor fixed arguments;
  // otherwise an unmatched word such as "gen" gets no file names.
  if (out.candidates.empty() && !cmd.HasSubCommands() && cmd.valid_args.empty()) {
    out.directive = kDirectiveDefault;
  }
  return out;
}

void AddCompletionRequestCommands(Command& root) {
  for (bool with_desc : {true, false}) {
    std::string name(with_desc ? kCompleteCmd : kCompleteNoDescCmd);
    // Calling this again adds nothing.
    if (root.FindChild(name) != nullptr) continue;
    auto cmd =
        std::make_unique<Command>(name + " [command-line]", "Request shell completion choices");
    cmd->hidden = true;
    // The words belong to the line being completed. If parsed here, a partial "--c" would fail as
    // an unknown option of the request command.
    cmd->disable_flag_parsing = true;
    cmd->args = ArbitraryArgs();
    // A completion request is no run of the program: its own empty persistent hooks are the
    // nearest ones, so the application's set-up and tear-down hooks stay out of it.
    cmd->persistent_pre_run = [](Command&, const Args&) -> Status { return {}; };
    cmd->persistent_post_run = cmd->persistent_pre_run;
    cmd->run = [with_desc](Command& self, const Args& args) -> Status {
      Completions c = Complete(self.Root(), args);
      std::ostream& out = self.Out();
      for (const auto& cand : c.candidates) {
        out << cand.value;
        // The tab is written only with a description, so fixed arguments, which have none, print
        // as the bare value.
        if (with_desc && !cand.description.empty()) out << '\t' << cand.description;
        out << '\n';
      }
      out << ':' << c.directive << '\n';
      return {};
    };
    root.AddCommand(std::move(cmd));
  }
}

namespace {

// Makes the name usable in a shell function name: "my-app" gives "my_app". The cast is needed
// because isalnum is undefined for negative char values.
std::string FuncName(const Command& root) {
  std::string name = root.Name();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Program names go into the scripts; allow only the characters a program name needs so
// a crafted name cannot inject shell code.
Status CheckName(const Command& root) {
  // The generators call this before writing, so a refused name leaves the stream untouched.
  const std::string name = root.Name();
  if (name.empty()) return Fail("completion: the root command has no name");
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) {
      return Failf("completion: unsupported program name {}", Quote(name));
    }
  }
  return {};
}

}  // namespace

Status GenBashCompletion(const Command& root, std::ostream& out) {
  if (auto st = CheckName(root); !st) return st;
  const std::string fn = FuncName(root);
  // Doubled braces come out as single ones. The request holds the words up to the cursor: for "app
  // co" the slice is empty and "co" is sent alone. Candidates come without descriptions because
  // the lines go straight into COMPREPLY. The function is registered with file names as fallback,
  // which is switched off when there are no candidates and the directive forbids files.
  out << fmt::format(R"(# bash completion for {name}
# Load it with: . <({name} completion bash)

__{fn}_complete()
{{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local -a request=("${{COMP_WORDS[@]:1:COMP_CWORD-1}}" "$cur")
    local out line directive=0
    local -a candidates=()
    out=$("${{COMP_WORDS[0]}}" {req} "${{request[@]}}" 2>/dev/null) || return 0
    while IFS= read -r line; do
        case "$line" in
            :*) directive=${{line#:}} ;;
            ?*) candidates+=("$line") ;;
        esac
    done <<< "$out"
    (( directive & {err} )) && return 0
    if (( directive & {nospace} )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( ${{#candidates[@]}} == 0 && (directive & {nofile}) )); then
        compopt +o default 2>/dev/null
    fi
    COMPREPLY=("${{candidates[@]}}")
}}

complete -o default -F __{fn}_complete {name}
)",
                     fmt::arg("name", root.Name()), fmt::arg("fn", fn),
                     fmt::arg("req", kCompleteNoDescCmd), fmt::arg("err", kDirectiveError),
                     fmt::arg("nospace", kDirectiveNoSpace),
                     fmt::arg("nofile", kDirectiveNoFileComp));
  return {};
}

Status GenZshCompletion(const Command& root, std::ostream& out) {
  if (auto st = CheckName(root); !st) return st;
  const std::string fn = FuncName(root);
  // The #compdef tag must stay on the first line for zsh to find it. Colons in a name are escaped
  // since _describe splits name and description at a colon. The end handles both ways of loading:
  // as an autoloaded function it calls the completer, when sourced it registers it.
  out << fmt::format(R"(#compdef {name}
# zsh completion for {name}

_{fn}()
{{
    local -a lines described
    local line name desc directive=0
    lines=("${{(@f)$("${{words[1]}}" {req} "${{(@)words[2,CURRENT]}}" 2>/dev/null)}}")
    for line in "${{lines[@]}}"; do
        if [[ "$line" == :* ]]; then
            directive=${{line#:}}
        elif [[ -n "$line" ]]; then
            name=${{line%%$'\t'*}}
            name=${{name//:/\\:}}
            if [[ "$line" == *$'\t'* ]]; then
                desc=${{line#*$'\t'}}
                described+=("$name:$desc")
            else
                described+=("$name")
            fi
        fi
    done
    (( directive & {err} )) && return 1
    if (( ${{#described}} )); then
        if (( directive & {nospace} )); then
            _describe 'completions' described -S ''
        else
            _describe 'completions' described
        fi
        return
    fi
    (( directive & {nofile} )) || _files
}}

if [ "$funcstack[1]" = "_{fn}" ]; then
    _{fn} "$@"
else
    compdef _{fn} {name}
fi
)",
                     fmt::arg("name", root.Name()), fmt::arg("fn", fn),
                     fmt::arg("req", kCompleteCmd), fmt::arg("err", kDirectiveError),
                     fmt::arg("nospace", kDirectiveNoSpace),
                     fmt::arg("nofile", kDirectiveNoFileComp));
  return {};
}

Status GenPowerShellCompletion(const Command& root, std::ostream& out) {
  if (auto st = CheckName(root); !st) return st;
  // An empty word at the cursor is not among the command elements, so it is appended; otherwise
  // the previous word would be taken as the one to complete. PowerShell before 7.3 drops empty
  // arguments to programs, hence the quoted form. Of the directive bits, the script tests the
  // error bit.
  out << fmt::format(R"(# powershell completion for {name}

Register-ArgumentCompleter -CommandName '{name}' -ScriptBlock {{
    param($WordToComplete, $CommandAst, $CursorPosition)
    $Elements = @($CommandAst.CommandElements | ForEach-Object {{ $_.ToString() }})
    $Program = $Elements[0]
    $Request = @()
    if ($Elements.Count -gt 1) {{ $Request = @($Elements[1..($Elements.Count - 1)]) }}
    if ($WordToComplete -eq '') {{
        if ($PSVersionTable.PSVersion -lt [version]'7.3') {{ $Request += '""' }} else {{ $Request += '' }}
    }}
    $Out = @(& $Program {req} @Request 2>$null)
    $Directive = 0
    $Candidates = @()
    foreach ($Line in $Out) {{
        if ($Line -like ':*') {{ $Directive = [int]$Line.Substring(1) }}
        elseif ($Line -ne '') {{ $Candidates += $Line }}
    }}
    if ($Directive -band {err}) {{ return }}
    foreach ($C in $Candidates) {{
        [System.Management.Automation.CompletionResult]::new($C, $C, 'ParameterValue', $C)
    }}
}}
)",
                     fmt::arg("name", root.Name()), fmt::arg("req", kCompleteNoDescCmd),
                     fmt::arg("err", kDirectiveError));
  return {};
}

}  // namespace trelvix::command
