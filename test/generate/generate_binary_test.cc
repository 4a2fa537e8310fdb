// Runs `trelvix generate ...` as a process with a clean environment, HOME and TMPDIR.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/nlohmann_json.h"

namespace {

namespace fs = std::filesystem;

// Unlike a merged log, the two streams stay apart here, so a test can require that a failing
// command printed nothing on standard output.
struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A directory tree of its own for one test, removed with everything in it at the end of the scope.
// Commands run in work, while the captured output lies beside it, so listings of directories below
// work show just what the command or the test put there.
class Sandbox {
 public:
  Sandbox() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/trelvix-gen-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "work");
  }
  ~Sandbox() { fs::remove_all(dir_); }
  const fs::path& dir() const { return dir_; }

  // rel counts from the sandbox root, not from work, so a file for the command's directory needs
  // the "work/" prefix. The returned path is absolute and can be passed to -c as it is.
  fs::path Write(const std::string& rel, const std::string& text) const {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a command reads it.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // Runs the binary in dir/work with HOME and TMPDIR of the sandbox plus `extra`.
  Outcome Exec(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env = {{"HOME", (dir_ / "home").string()},
                                              {"TMPDIR", (dir_ / "tmp").string()},
                                              {"PATH", "/usr/bin:/bin"}};
    // Assignment by key lets extra replace a default such as HOME instead of adding a second entry
    // with the same name.
    for (const auto& [k, v] : extra) env[k] = v;
    std::vector<std::string> argv = {TRELVIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // Successive runs truncate the same two files. The texts are copied into the Outcome, so an
    // earlier result stays valid after the next Exec.
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(e, 2);
      // Relative arguments such as "man" or "nodir" resolve below work. Exit status 126 means this
      // step failed, 127 that the program could not be started.
      if (chdir((dir_ / "work").c_str()) != 0) _exit(126);
      std::vector<std::string> envs;
      for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
      std::vector<char*> cargv, cenv;
      for (auto& a : argv) cargv.push_back(a.data());
      // The pointers refer into envs, so they are collected after its last push_back.
      for (auto& s : envs) cenv.push_back(s.data());
      cargv.push_back(nullptr);
      cenv.push_back(nullptr);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    Outcome r;
    // Waiting for the end first means both files are complete when read. A signal shows as 128
    // plus its number, so a crash cannot pass for status 0 or 1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

 private:
  fs::path dir_;
};

int CurrentYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900: 124 stands for 2024. The year is that of the local time zone.
  return tm.tm_year + 1900;
}

// Names of the variables in an environment template, in order.
std::vector<std::string> EnvNames(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // "LOG_LEVEL=info" gives LOG_LEVEL. Blank lines, comment lines and lines without "=" are
    // skipped, so a "=" inside a comment does not count as a variable.
    if (!line.empty() && line[0] != '#' && line.find('=') != std::string::npos) {
      out.push_back(line.substr(0, line.find('=')));
    }
  }
  return out;
}

// The line before the first line that starts with `start`.
std::string LineBefore(const std::string& text, const std::string& start) {
  std::istringstream in(text);
  std::string prev;
  // prev is updated after the body, so at a match it still holds the preceding line. The result is
  // "" when that line is blank or when the match is the very first line.
  for (std::string line; std::getline(in, line); prev = line) {
    if (line.starts_with(start)) return prev;
  }
  // Differs from "", so a test that expects a blank line before the match also fails when the
  // match is absent.
  return "<missing " + start + ">";
}

// Names only, without descending into subdirectories. The set makes comparisons independent of the
// order in which the file system lists entries.
std::set<std::string> Files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Each row is one run in a shared sandbox. To add a case, give the exit status and the fragments
// that matter; fragments that begin and end with a newline pin down whole lines, including the
// comment above a setting.
TEST(GenerateBinary, CommandCases) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> out_has;  // substrings of standard output
    std::string err_has;               // substring of standard error
  };
  const Case cases[] = {
      {"env only-config without a file",
       {"generate", "config", "env", "--only-config"},
       0,
       {"# trelvix configuration file\n\n# trelvix is a kubernetes controller",
        "\n# tfvars, dotenv, env, ini\nCONFIG=\n"},
       ""},
      {"env defaults",
       {"gen", "conf", "env"},
       0,
       {"\n# Bind address of the health endpoint.\nHEALTH_ADDRESS=:8081\n", "\nREQUEUE=5m0s\n",
        "\nDRY_RUN=false\n"},
       ""},
      {"toml tables",
       {"generate", "config", "toml"},
       0,
       {"\nkubeconfig = \"\"\n", "\n  [log-file]\n\n    # Path to log file.",
        "\n[output]\n\n  [output-data]\n\n"},
       ""},
      {"yaml",
       {"generate", "config", "yaml"},
       0,
       {"\n    # Bind address of the health endpoint.\n    address: \":8081\"\n"},
       ""},
      {"usage rejects other formats",
       {"generate", "config", "usage", "xml"},
       1,
       {},
       "unsupported format xml"},
      {"usage needs its argument",
       {"generate", "config", "usage"},
       1,
       {},
       "accepts 1 arg(s), received 0"},
      {"env takes no arguments", {"generate", "config", "env", "extra"}, 1, {}, "unknown command"},
      {"manpage needs a directory",
       {"generate", "doc", "manpage"},
       1,
       {},
       "accepts 1 arg(s), received 0"},
      {"generate prints its help", {"generate"}, 0, {"Usage:", "Aliases:\n  generate, gen\n"}, ""},
  };
  Sandbox sb;
  for (const Case& c : cases) {
    Outcome r = sb.Exec(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    for (const std::string& s : c.out_has)
      EXPECT_NE(r.out.find(s), std::string::npos) << c.name << ": " << s << "\n" << r.out;
    // An empty err_has makes no claim about standard error.
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.name << "\n" << r.err;
    }
    // A failed command must leave standard output empty, so its message can only be on standard
    // error.
    if (c.status != 0) {
      EXPECT_EQ(r.out, "") << c.name;
    }
  }
}

TEST(GenerateBinary, EnvListsEveryKeySorted) {
  Sandbox sb;
  Outcome r = sb.Exec({"generate", "config", "env"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compares the complete list, so a missing, additional or misplaced variable fails. A new
  // setting has to be added here at its sorted place.
  EXPECT_EQ(EnvNames(r.out),
            (std::vector<std::string>{"CONFIG", "DEBUG_ADDRESS", "DEBUG_AUTOSTART", "DRY_RUN",
                                      "HEALTH_ADDRESS", "KUBECONFIG", "LOG_FILE_PATH", "LOG_FORMAT",
                                      "LOG_LEVEL", "LOG_TARGET", "METRICS_ADDRESS",
                                      "OUTPUT_DATA_DIR", "REQUEUE"}));
  EXPECT_EQ(sb.Exec({"generate", "config", "env", "--only-config"}).out.find("REQUEUE"),
            std::string::npos);
}

TEST(GenerateBinary, UnknownFileKeyListedWithoutComment) {
  Sandbox sb;
  // No built-in setting has the key zzz-extra, so there is no description to print above it. The
  // dash separates levels: the key comes out as ZZZ_EXTRA in the environment form, and as extra
  // below zzz in YAML and TOML.
  fs::path file = sb.Write("work/trelvix.yaml", "zzz-extra: hello\nrequeue: 10m\n");
  const std::string c = file.string();
  Outcome env = sb.Exec({"generate", "config", "env", "-c", c});
  Outcome yaml = sb.Exec({"generate", "config", "yaml", "-c", c});
  Outcome toml = sb.Exec({"generate", "config", "toml", "-c", c});
  // Exec yields no negative status, so the sum is zero only when all three runs succeeded.
  ASSERT_EQ(env.status + yaml.status + toml.status, 0) << env.err << yaml.err << toml.err;
  // An expected "" means a blank line stands directly above the key, where a described setting
  // would have its comment.
  EXPECT_EQ(LineBefore(env.out, "ZZZ_EXTRA=hello"), "");
  EXPECT_NE(env.out.find("\nCONFIG=" + c + "\n"), std::string::npos);
  EXPECT_NE(env.out.find("\nREQUEUE=10m\n"), std::string::npos);
  EXPECT_EQ(LineBefore(yaml.out, "zzz:"), "");
  EXPECT_EQ(LineBefore(yaml.out, "    extra: hello"), "");
  EXPECT_EQ(LineBefore(toml.out, "  extra = \"hello\""), "");
  EXPECT_NE(toml.out.find("\n[zzz]\n"), std::string::npos);
}

TEST(GenerateBinary, TomlOrder) {
  Sandbox sb;
  Outcome r = sb.Exec({"generate", "config", "toml"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> order;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // For a blank line find_first_not_of returns npos; min turns that into the line's size, so
    // substr gives "" instead of throwing.
    std::string t = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (t.starts_with("[") || t.starts_with("kubeconfig =") || t.starts_with("requeue =") ||
        t.starts_with("format =") || t.starts_with("target =")) {
      // Takes the untrimmed line, so indentation is part of the comparison: "  format = ..." is
      // kept as "  format". A table header has no " =", and substr then keeps it whole.
      order.push_back(line.substr(0, line.find(" =")));
    }
  }
  // Plain keys have to come before the first table, because in TOML a key after a header belongs
  // to that table.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "kubeconfig", "requeue", "[debug]", "[dry]", "[health]", "[log]", "  format",
                       "  target", "  [log-file]", "[metrics]", "[output]", "  [output-data]"}));
}

TEST(GenerateBinary, UsageJsonMembersInOrder) {
  Sandbox sb;
  Outcome r = sb.Exec({"generate", "config", "usage", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // ordered_json keeps members as they stand in the text. The default json type sorts its keys,
  // and as the expected list is alphabetical, it would hide a wrong order.
  auto doc = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"long", "name", "primary", "short", "type", "use"}));
  EXPECT_TRUE(doc["primary"].is_boolean());
  EXPECT_EQ(doc["primary"], true);
  EXPECT_EQ(doc["name"], "trelvix");
  EXPECT_EQ(doc["type"], "service");
  // Checked on the raw text, since parsing drops the two-space indentation and the final newline.
  EXPECT_NE(r.out.find("\n  \"name\": \"trelvix\",\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("}\n"));
}

// One page for each documented command, shared by the manual page and Markdown tests. The generate
// command has no entry, so a page for it would fail both.
const std::set<std::string> kPages = {"trelvix.1",
                                      "trelvix-completion.1",
                                      "trelvix-completion-bash.1",
                                      "trelvix-completion-powershell.1",
                                      "trelvix-completion-zsh.1",
                                      "trelvix-config.1",
                                      "trelvix-config-show.1",
                                      "trelvix-version.1"};

TEST(GenerateBinary, ManualPages) {
  Sandbox sb;
  fs::create_directories(sb.dir() / "work/man");
  const int year = CurrentYear();
  Outcome r = sb.Exec({"generate", "doc", "man", "man", "--year", "2019"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(Files(sb.dir() / "work/man"), kPages);
  // The generated roff writes the hyphen of the year range as "\-", hence the escaped backslash in
  // the expected text.
  const std::string source =
      fmt::format("\"the trelvix authors 2019\\-{}\" \"System Manager's Manual\"\n", year);
  for (const std::string& page : kPages) {
    const fs::path p = sb.dir() / "work/man" / page;
    const std::string text = ReadFile(p);
    EXPECT_TRUE(text.starts_with(".TH \"TRELVIX\" \"1\" ")) << page;
    EXPECT_NE(text.find(source), std::string::npos) << page << "\n" << text.substr(0, 200);
    // Compares two truth values: HISTORY must be missing from trelvix.1 and present in all the
    // other pages.
    EXPECT_EQ(text.find("HISTORY") == std::string::npos, page == "trelvix.1") << page;
    EXPECT_EQ(text.find("trelvix\\-generate"), std::string::npos) << page;
    // man -l renders each page without a warning.
    if (std::system("command -v man >/dev/null 2>&1") == 0) {
      // The order of the redirections matters: standard error goes to the pipe first, then the
      // rendered page is dropped, so popen reads nothing but warnings.
      std::string cmd = "man --warnings -l -Tutf8 " + p.string() + " 2>&1 >/dev/null";
      FILE* f = popen(cmd.c_str(), "r");
      std::string warnings;
      char buf[256];
      while (fgets(buf, sizeof buf, f) != nullptr) warnings += buf;
      EXPECT_EQ(pclose(f), 0) << page;
      EXPECT_EQ(warnings, "") << page;
    }
  }
  // The current year alone when --year names it.
  Outcome same = sb.Exec({"generate", "doc", "manpage", "man", "--year", std::to_string(year),
                          "--current-date", "Wed, 20 Mar 2024 11:52:25 +0000"});
  ASSERT_EQ(same.status, 0) << same.err;
  // The second run wrote into the same directory, so this is the new text of the page. "Mar 2024"
  // comes from --current-date, while the author years come from --year and the clock.
  const std::string root = ReadFile(sb.dir() / "work/man/trelvix.1");
  EXPECT_NE(
      root.find(fmt::format(".TH \"TRELVIX\" \"1\" \"Mar 2024\" \"the trelvix authors {}\"", year)),
      std::string::npos)
      << root.substr(0, 200);
}

// The date here is in RFC 3339 form, whereas the accepted one in ManualPages starts with a
// weekday. The directory must still be empty afterwards, so the date has to be rejected before the
// first page is written.
TEST(GenerateBinary, BadDateWritesNothing) {
  Sandbox sb;
  fs::create_directories(sb.dir() / "work/man");
  Outcome r =
      sb.Exec({"generate", "doc", "manpage", "man", "--current-date", "2024-03-20T11:52:25Z"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("parsing time"), std::string::npos) << r.err;
  EXPECT_TRUE(Files(sb.dir() / "work/man").empty());
  // The target directory was not created, and the command is expected to fail rather than make it.
  Outcome missing = sb.Exec({"generate", "doc", "manpage", "nodir"});
  EXPECT_EQ(missing.status, 1);
}

TEST(GenerateBinary, MarkdownFiles) {
  Sandbox sb;
  fs::create_directories(sb.dir() / "work/md");
  Outcome r = sb.Exec({"generate", "doc", "md", "md"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> want;
  for (std::string p : kPages) {
    // "trelvix-config-show.1" loses its two-character suffix and has its dashes replaced, giving
    // "trelvix_config_show.md". The loop variable is a copy, so kPages is untouched.
    p = p.substr(0, p.size() - 2);
    for (char& c : p) c = c == '-' ? '_' : c;
    want.insert(p + ".md");
  }
  EXPECT_EQ(Files(sb.dir() / "work/md"), want);
  const std::string config = ReadFile(sb.dir() / "work/md/trelvix_config.md");
  // The page of a middle command must link both up to its parent and down to its child.
  EXPECT_NE(config.find("(trelvix.md)"), std::string::npos);
  EXPECT_NE(config.find("(trelvix_config_show.md)"), std::string::npos);
}

// Hidden does not mean disabled: generate must be absent from the root help and from completion,
// yet still answer its own --help.
TEST(GenerateBinary, HiddenFromHelpAndCompletion) {
  Sandbox sb;
  Outcome help = sb.Exec({"--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find("generate"), std::string::npos) << help.out;
  Outcome cmpl = sb.Exec({"__complete", ""});
  EXPECT_EQ(cmpl.out.find("generate"), std::string::npos) << cmpl.out;
  Outcome sub = sb.Exec({"generate", "--help"});
  EXPECT_NE(sub.out.find("Usage:"), std::string::npos);
  // The newline, indentation and trailing space match a row of a command list, not the word "doc"
  // elsewhere in the text.
  EXPECT_EQ(sub.out.find("\n  doc "), std::string::npos) << "the children are hidden too\n"
                                                         << sub.out;
}

// The settings as `config show json` prints them, without the config key itself.
nlohmann::json Shown(const Sandbox& sb, const std::vector<std::string>& extra_args,
                     const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> args = {"config", "show", "json"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  Outcome r = sb.Exec(args, env);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
  EXPECT_EQ(r.status, 0) << r.err;
  // With exceptions turned off, bad text gives a discarded value that is not an object. The caller
  // can test for that.
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  // The config key depends on which file was passed, so it would differ between runs whose
  // settings are equal.
  if (j.is_object()) j.erase("config");
  return j;
}

// Round trip: the settings read from one file must come back unchanged from the YAML and TOML
// templates made from it, and from the environment template. The input mixes a boolean, a
// duration, nested keys and a path with a space.
TEST(GenerateBinary, TemplatesReadBackIntoTheSameSettings) {
  Sandbox sb;
  const fs::path file =
      sb.Write("work/in.yaml",
               "requeue: 10m\ndry-run: true\noutput-data-dir: \"/data/with space\"\n"
               "metrics:\n  address: \"127.0.0.1:9000\"\nlog:\n  format: json\n");
  const nlohmann::json want = Shown(sb, {"-c", file.string()});
  // Without this check, two outputs that both failed to parse might be compared with each other.
  ASSERT_TRUE(want.is_object());
  for (const char* kind : {"yaml", "toml"}) {
    Outcome gen = sb.Exec({"generate", "config", kind, "-c", file.string()});
    ASSERT_EQ(gen.status, 0) << gen.err;
    const fs::path back = sb.Write(fmt::format("work/back.{}", kind), gen.out);
    EXPECT_EQ(Shown(sb, {"-c", back.string()}), want) << kind << "\n" << gen.out;
  }
  // The environment template, used as the environment.
  Outcome env = sb.Exec({"generate", "config", "env", "-c", file.string()});
  ASSERT_EQ(env.status, 0) << env.err;
  std::map<std::string, std::string> vars;
  std::istringstream in(env.out);
  for (std::string line; std::getline(in, line);) {
    // CONFIG is left out because it names in.yaml; passing it on could take the settings from that
    // file instead of from the variables.
    if (line.empty() || line[0] == '#' || line.starts_with("CONFIG=")) continue;
    // Splits at the first "=", so a value may itself contain one. The rest is taken literally, as
    // no shell is there to remove quotes.
    vars[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ(vars["OUTPUT_DATA_DIR"], "/data/with space");
  // Environment variables are texts; compare the values in their text form.
  std::function<nlohmann::json(const nlohmann::json&)> text =
      [&](const nlohmann::json& j) -> nlohmann::json {
    if (j.is_object()) {
      nlohmann::json o = nlohmann::json::object();
      for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = text(it.value());
      return o;
    }
    return j.is_string() ? j : nlohmann::json(j.dump());
  };
  // No -c is given here, so the values have to arrive through the environment.
  EXPECT_EQ(text(Shown(sb, {}, vars)), text(want));
}

TEST(GenerateBinary, YamlTemplateReadByPyYaml) {
  // Tries the same interpreter that the test runs later, so a machine without the module skips
  // instead of failing.
  if (std::system("/usr/bin/python3 -c 'import yaml' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no PyYAML";
  Sandbox sb;
  const fs::path file =
      sb.Write("work/in.yaml", "extra:\n  note: \"a: b # c\"\n  list: [1, \"two\"]\n");
  Outcome gen = sb.Exec({"generate", "config", "yaml", "-c", file.string()});
  ASSERT_EQ(gen.status, 0) << gen.err;
  const fs::path out = sb.Write("work/t.yaml", gen.out);
  const std::string cmd =
      "/usr/bin/python3 -c 'import json,sys,yaml; "
      "print(json.dumps(yaml.safe_load(open(sys.argv[1]))))' " +
      out.string();
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, p) != nullptr) text += buf;
  // Python exits with a non-zero status when the template is not valid YAML, and the test then
  // stops before parsing the text.
  ASSERT_EQ(pclose(p), 0);
  auto doc = nlohmann::json::parse(text);
  // On this non-const document, operator[] gives null for a missing key, so an absent setting
  // shows up as a failed comparison.
  EXPECT_EQ(doc["extra"]["note"], "a: b # c");
  EXPECT_EQ(doc["extra"]["list"], nlohmann::json::parse("[1, \"two\"]"));
  EXPECT_EQ(doc["health"]["address"], ":8081");
  EXPECT_EQ(doc["dry"]["run"], false);
  EXPECT_EQ(doc["requeue"], "5m0s");
  // Unlike the environment template, which has a CONFIG line, the YAML one must not contain the
  // config key.
  EXPECT_FALSE(doc.contains("config"));
}

}  // namespace
