#pragma once

// Runs the trelvix binary in a clean environment and a fresh temporary HOME and TMPDIR.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace trelvix::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] is the program) with exactly `env` as its environment.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env);

// A temporary directory removed at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the directory (creating its parents) and returns its path.
  std::filesystem::path Write(const std::string& rel, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// The binary under test.
std::string Binary();

// A sandbox: HOME and TMPDIR in their own temporary directories, PATH with the binary's
// directory first. Run passes `extra` on top of that environment.
class Sandbox {
 public:
  Sandbox();
  ProcessResult Run(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& extra = {}) const;
  const TempDir& home() const { return home_; }
  const TempDir& tmp() const { return tmp_; }
  std::map<std::string, std::string> Env() const;

 private:
  TempDir home_;
  TempDir tmp_;
};

}  // namespace trelvix::testing
