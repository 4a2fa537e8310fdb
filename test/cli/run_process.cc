/*
 * Runs a program to its end and hands back its exit status and everything it printed, with files
 * instead of pipes between the two processes. Sandbox::Run puts the binary's path before the
 * arguments, lays the caller's variables over its own small environment and passes both to
 * RunProcess. The child gets no other variables from the test process. Temporary directories hold
 * the captured output and the sandbox's HOME and TMPDIR, and go away with their owners.
 */
#include "test/cli/run_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trelvix::testing {
namespace {

// A file that cannot be opened reads as empty text.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "trelvix-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own writable buffer, and
  // templ is the real path only afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& rel, const std::string& text) const {
  std::filesystem::path p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  // The unnamed stream is closed at the end of this statement, so the text is flushed before any
  // process is started.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

std::string Binary() { return TRELVIX_BINARY; }

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  TempDir io;
  const std::string out_path = (io.path() / "out").string();
  const std::string err_path = (io.path() / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> cenv;
  // Pointers are taken only once env_text is complete, since a growing vector moves its strings.
  for (auto& e : env_text) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = 0;
  ProcessResult r;
  int rc = posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The status keeps its initial -1 here, which no exited or killed child yields.
  if (rc != 0) {
    r.err = "spawn failed";
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by signal 9 gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadAll(out_path);
  r.err = ReadAll(err_path);
  return r;
}

Sandbox::Sandbox() = default;

std::map<std::string, std::string> Sandbox::Env() const {
  std::string dir = std::filesystem::path(Binary()).parent_path().string();
  const char* path = std::getenv("PATH");
  return {{"HOME", home_.path().string()},
          {"TMPDIR", tmp_.path().string()},
          {"PATH", dir + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
}

ProcessResult Sandbox::Run(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& extra) const {
  std::vector<std::string> argv = {Binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = Env();
  for (const auto& [k, v] : extra) env[k] = v;
  return RunProcess(argv, env);
}

}  // namespace trelvix::testing
