/*
 * Starts programs through fork and execve with a chosen environment and user and with output sent
 * to a file, then collects how they ended. RunCommand and Child share one path: Spawn starts the
 * program in its own process group, Reap polls for its end, and Decode folds exits and signals
 * into one number. Child keeps that number, because a reaped pid must not be signalled or waited
 * for again. CannotRun goes another way: a forked probe switches to the user, tries access along
 * the path and reports through a pipe.
 */
#include "test/e2e/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace trelvix::e2e {
namespace {

// Sets the user of a forked child; false when that fails.
bool BecomeUser(const User& user) {
  // The user goes last: after setuid the process lacks the privilege to change its groups. The
  // chain stops at the first failure, so errno still describes it.
  return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0;
}

// argv must not be empty, and argv[0] must be a path, since execve does not search PATH. The
// caller still owns out_fd and closes its copy.
pid_t Spawn(const std::vector<std::string>& argv, const Env& env, int out_fd,
            std::optional<User> user = std::nullopt) {
  // Said in the output when the program cannot be started: formed before the fork.
  const std::string failed = "cannot run " + argv[0] + ": ";
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Pointers are taken once env_text is complete, since a later push_back could move the strings.
  // Both arrays are built before the fork so the child need not allocate.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // A blocked signal stays blocked across fork and execve, so the mask is cleared to let the
    // signal from Stop through.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    if (user && !BecomeUser(*user)) {
      const char* why = ::strerrordesc_np(errno);
      (void)!::write(2, failed.data(), failed.size());
      (void)!::write(2, "cannot change the user: ", 24);
      (void)!::write(2, why, std::strlen(why));
      (void)!::write(2, "\n", 1);
      ::_exit(126);
    }
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve failed, as it does not return on success.
    const char* why = ::strerrordesc_np(errno);
    (void)!::write(2, failed.data(), failed.size());
    (void)!::write(2, why, std::strlen(why));
    (void)!::write(2, "\n", 1);
    ::_exit(127);
  }
  return pid;
}

// A child killed by SIGKILL (9) gives 137.
int Decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Polls for the end of pid; nullopt when it is still running after limit.
std::optional<int> Reap(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Decode(status);
    if (r < 0) return -1;
    // Checked after waitpid, so even a limit of zero polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Finished RunCommand(const std::vector<std::string>& argv, const Env& env,
                    std::chrono::seconds limit, std::optional<User> user) {
  char tmpl[] = "/tmp/trelvix-e2e-run-XXXXXX";
  int fd = ::mkstemp(tmpl);
  pid_t pid = Spawn(argv, env, fd, user);
  ::close(fd);
  Finished f;
  auto status = Reap(pid, limit);
  // The negative pid signals the whole group, including helpers the program started. The second
  // Reap then normally yields 137.
  if (!status) {
    ::kill(-pid, SIGKILL);
    status = Reap(pid, std::chrono::seconds(5));
  }
  f.status = status.value_or(-1);
  f.output = Slurp(tmpl);
  ::unlink(tmpl);
  return f;
}

Child::Child(const std::vector<std::string>& argv, const Env& env, std::string log_file,
             std::optional<User> user)
    : log_file_(std::move(log_file)) {
  int fd = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = Spawn(argv, env, fd, user);
  ::close(fd);
}

Child::~Child() {
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    Reap(pid_, std::chrono::seconds(5));
  }
}

std::optional<int> Child::Stop(int signo, std::chrono::seconds limit) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent. After a
  // timeout status_ stays empty and Stop can be called again with a stronger signal.
  if (status_) return status_;
  ::kill(pid_, signo);
  status_ = Reap(pid_, limit);
  return status_;
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  if (!status_) status_ = Reap(pid_, limit);
  return status_;
}

std::string Child::Log() const { return Slurp(log_file_); }

std::string CannotRun(const User& user, const std::string& path) {
  // The levels of the path, each of which the user must search; formed before the fork.
  std::vector<std::string> levels;
  // The search starts at 1 to pass the leading slash: "/a/b/c" gives "/a" and "/a/b".
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    levels.push_back(path.substr(0, at));
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto say = [&](const std::string& what, int err) {
      const char* why = ::strerrordesc_np(err);
      (void)!::write(pipe_fds[1], what.data(), what.size());
      (void)!::write(pipe_fds[1], why, std::strlen(why));
      ::_exit(1);
    };
    if (!BecomeUser(user)) say("cannot change the user: ", errno);
    for (const auto& level : levels) {
      if (::access(level.c_str(), X_OK) != 0) say(level + " on its path cannot be searched: ", errno);
    }
    if (::access(path.c_str(), X_OK) != 0) say("it cannot be executed: ", errno);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string why;
  char buf[512];
  // Ends when no write end is left open, which is why the parent closed its own first.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) why.append(buf, size_t(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "uid " + std::to_string(user.uid) + " cannot run " + path + ": " +
         (why.empty() ? "the check ended without saying why" : why);
}

}  // namespace trelvix::e2e
