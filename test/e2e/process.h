#pragma once

// Child processes for the end-to-end tests: a command run to its end, and a long-running
// child in its own process group that is killed when it goes out of scope.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace trelvix::e2e {

using Env = std::map<std::string, std::string>;

struct Finished {
  int status = -1;     // exit status, or 128 + signal
  std::string output;  // standard output and error, interleaved
};

// Another user to run a child as (which only root can do).
struct User {
  uid_t uid;
  gid_t gid;
};

// Runs argv with exactly env, at most `limit`; with `user` as that user, without other groups.
Finished RunCommand(const std::vector<std::string>& argv, const Env& env,
                    std::chrono::seconds limit = std::chrono::seconds(60),
                    std::optional<User> user = std::nullopt);

// Why `user` cannot run the program at `path`, "" when it can: a directory on the way it may
// not search (a checkout below a home of mode 700), a file it may not execute, a file system
// mounted noexec.
std::string CannotRun(const User& user, const std::string& path);

class Child {
 public:
  // Output goes to log_file. With `user` the child runs as that user, without other groups.
  Child(const std::vector<std::string>& argv, const Env& env, std::string log_file,
        std::optional<User> user = std::nullopt);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Sends signo and waits up to `limit` for the end; nullopt when it did not end.
  std::optional<int> Stop(int signo, std::chrono::seconds limit = std::chrono::seconds(20));
  // The exit status when the child has ended by itself within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  std::string Log() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string log_file_;
  std::optional<int> status_;
};

}  // namespace trelvix::e2e
