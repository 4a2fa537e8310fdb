// The completion scripts loaded by real shells, which call back into the binary.

#include <gtest/gtest.h>
#include <unistd.h>

#include "test/cli/run_process.h"

namespace trelvix::testing {
namespace {

std::string Shell(const Sandbox& box, const std::string& shell, const std::string& script) {
  ProcessResult r = RunProcess({shell, "-c", script}, box.Env());
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

bool Have(const char* path) { return access(path, X_OK) == 0; }

TEST(ShellCompletion, Bash) {
  if (!Have("/bin/bash")) GTEST_SKIP() << "no bash";
  Sandbox box;
  struct Case {
    std::string words;  // bash array words, the last one being completed
    int cword;
    std::string want;
  } cases[] = {
      {"trelvix con", 1, "config\n"},
      {"trelvix co", 1, "completion\nconfig\n"},
      {"trelvix config show ''", 3,
       "json\ntoml\nyaml\nyml\nproperties\nprops\nprop\nhcl\ntfvars\ndotenv\nenv\nini\n"},
      {"trelvix config show y", 3, "yaml\nyml\n"},
      {"trelvix gen", 1, ""},
      {"trelvix version --verb", 2, "--verbose\n"},
  };
  for (const auto& c : cases) {
    std::string script =
        "source <(trelvix completion bash) || exit 3\n"
        "COMP_WORDS=(" +
        c.words + "); COMP_CWORD=" + std::to_string(c.cword) +
        "\n"
        "__trelvix_complete\n"
        "for w in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$w\"; done\n";
    EXPECT_EQ(Shell(box, "/bin/bash", script), c.want) << c.words;
  }
}

TEST(ShellCompletion, ZshWithDescriptions) {
  if (!Have("/bin/zsh") && !Have("/usr/bin/zsh")) GTEST_SKIP() << "no zsh";
  Sandbox box;
  struct Case {
    std::string words;
    int current;
    std::string want;
  } cases[] = {
      {"trelvix con", 2, "config:Manage configuration options\n"},
      {"trelvix config show ''", 4,
       "json\ntoml\nyaml\nyml\nproperties\nprops\nprop\nhcl\ntfvars\ndotenv\nenv\nini\n"},
      {"trelvix ''", 2,
       "completion:Generate a completion script\nconfig:Manage configuration options\n"
       "help:Help about any command\nversion:Print version information\n"},
  };
  for (const auto& c : cases) {
    // The completion system's functions are replaced by ones that print what they get,
    // so the script's own parsing and its call back into the binary run for real.
    std::string script =
        "compdef() { : }\n"
        "_describe() { print -rl -- \"${(@P)2}\" }\n"
        "_files() { print -r -- '<files>' }\n"
        "source <(trelvix completion zsh) || exit 3\n"
        "words=(" +
        c.words + "); CURRENT=" + std::to_string(c.current) +
        "\n"
        "_trelvix\n";
    EXPECT_EQ(Shell(box, "zsh", "emulate zsh; " + script), c.want) << c.words;
  }
}

}  // namespace
}  // namespace trelvix::testing
