/*
 * Serves profiling pages over HTTP: an index, the command line, a CPU profile taken on demand, and
 * names for code addresses. Register ties each path to a handler, and one list of unsupported
 * names feeds both the index and the 501 answers, so the two agree. A CPU profile passes through a
 * temporary file and keeps its request waiting for the whole period, with a process-wide mutex
 * admitting one at a time. While the profiler starts and stops, standard error is redirected so
 * that its own messages can be handed to the notice callback.
 */
#include "platform/pprof/handlers.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace trelvix::pprof {
namespace {

const std::vector<std::string>& Unsupported() {
  static const std::vector<std::string> names = {"allocs", "block", "goroutine", "heap",
                                                 "mutex",  "threadcreate", "trace"};
  return names;
}

// Lists exactly what Register serves: three profiles, and the names answered with 501.
std::string Index() {
  std::string names;
  for (const std::string& n : Unsupported()) names += (names.empty() ? "" : ", ") + n;
  // This text is a format string: the single {} takes the joined names, and a literal brace added
  // to the page would have to be doubled.
  return fmt::format(R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Profiles offered:<br>
<ul>
<li><a href="cmdline">cmdline</a>: the command line of this process, arguments separated by NUL bytes</li>
<li><a href="profile?seconds=30">profile</a>: a CPU profile; the period is set by ?seconds=N (default 30)</li>
<li><a href="symbol">symbol</a>: names the functions at the "0x..." addresses of a GET query or POST body, separated by +</li>
</ul>
Not supported by this runtime: {}<br>
</body>
</html>
)",
                     names);
}

// A write may take only part of the data, so the loop goes on with the remainder and retries after
// a signal. Any other error drops what is left without a report.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Runs `f` with standard error going to an anonymous file, because the profiler prints its
// statistics there itself. Its "PROFILE: " lines go to `notice`; whatever else was written
// meanwhile (another thread's output) goes on to standard error unchanged.
void WithProfilerOutput(const Notice& notice, const std::function<void()>& f) {
  // Text already buffered must reach the real standard error before descriptor 2 is switched.
  std::fflush(stderr);
  int mem = memfd_create("pprof-stderr", MFD_CLOEXEC);
  // Asking for a descriptor of at least 3 keeps the saved copy off the standard streams, and
  // close-on-exec keeps it out of child programs.
  int saved = mem >= 0 ? fcntl(2, F_DUPFD_CLOEXEC, 3) : -1;
  // If the redirection cannot be set up, f still runs, once, with its output going to standard
  // error as usual.
  if (saved < 0 || dup2(mem, 2) < 0) {
    if (saved >= 0) close(saved);
    if (mem >= 0) close(mem);
    f();
    return;
  }
  f();
  // Flushed while descriptor 2 still points at the memory file, so that buffered profiler lines
  // are captured too.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string captured;
  char buf[4096];
  ssize_t n;
  // Writing left the file offset at the end, so reads name their position explicitly; the bytes
  // captured so far are the next offset.
  while ((n = pread(mem, buf, sizeof buf, static_cast<off_t>(captured.size()))) > 0) {
    captured.append(buf, static_cast<size_t>(n));
  }
  close(mem);
  std::string other;
  std::string_view rest = captured;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    // The line keeps its newline, so other output is passed on byte for byte; a last line without
    // one takes the rest. For "PROFILE: x\nabc" eol is 10, the first line has 11 characters and
    // "abc" remains.
    std::string_view line = rest.substr(0, eol == rest.npos ? rest.size() : eol + 1);
    rest.remove_prefix(line.size());
    if (line.starts_with("PROFILE: ")) {
      if (line.ends_with('\n')) line.remove_suffix(1);
      // An empty callback would throw if called. The view points into captured, so a callback that
      // keeps the line must copy it.
      if (notice) notice(line);
    } else {
      other += line;
    }
  }
  WriteAll(2, other);
}

// The CPU profiler is process-wide: one profile at a time.
std::mutex profile_mu;

// Reads to the end of the stream instead of asking for a size, which files under /proc report as
// zero. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Checks the period, takes the lock, creates the file, then profiles, and answers 400, 409 or 500
// at the step that fails. It blocks the serving thread until the period is over or stop is set.
void Profile(const httplib::Request& req, httplib::Response& res, const StopFlag& stop,
             const Notice& notice) {
  long seconds = 30;
  if (req.has_param("seconds")) {
    std::string s = req.get_param_value("seconds");
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), seconds);
    // The whole value must be a positive decimal number: "30s" stops before its end, "-3" parses
    // but is not positive, and a number too large for long sets ec.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || seconds <= 0) {
      res.status = 400;
      res.set_content(fmt::format("invalid value for seconds: \"{}\"\n", s), "text/plain");
      return;
    }
  }
  // A second request is refused at once, not queued. The lock is held until return, so it also
  // covers the switching of descriptor 2, which affects the whole process.
  std::unique_lock lock(profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    res.status = 409;
    res.set_content("a CPU profile is already being taken\n", "text/plain");
    return;
  }
  // The profiler writes to a file: $TMPDIR or /tmp, which must be writable (a volume when
  // the root file system is read-only).
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) {
    const char* env = std::getenv("TMPDIR");
    res.status = 500;
    res.set_content(fmt::format("no temporary directory for the profile ({}): {}\n", env ? env : "/tmp", ec.message()),
                    "text/plain");
    return;
  }
  std::string tmpl = (dir / "trelvix-cpu-XXXXXX").string();
  // Replaces the X's in tmpl with the name actually created, so tmpl is the real path from here
  // on. The profiler opens that path itself, hence the descriptor is closed again.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    res.status = 500;
    res.set_content(fmt::format("could not create a temporary file for the profile in {}: {}\n", dir.string(),
                                std::strerror(errno)),
                    "text/plain");
    return;
  }
  close(fd);
  bool started = false;
  WithProfilerOutput(notice, [&] { started = ProfilerStart(tmpl.c_str()) != 0; });
  if (!started) {
    std::filesystem::remove(tmpl);
    res.status = 500;
    res.set_content("could not enable CPU profiling\n", "text/plain");
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Sleeping in 20 ms steps lets a stop request end the wait soon after it is set; the profile
  // gathered until then is still sent with status 200.
  while (std::chrono::steady_clock::now() < deadline && !stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopping makes the profiler write out its remaining data, so it must come before the file is
  // read and removed.
  WithProfilerOutput(notice, [] { ProfilerStop(); });
  std::string body = ReadFile(tmpl);
  std::filesystem::remove(tmpl);
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(body), "application/octet-stream");
}

// Finds the symbol that covers the address in the loaded images, so an address inside a function
// gives that function's name. Returns an empty string if there is none.
std::string SymbolName(uintptr_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return {};
  int status = 0;
  char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  // Demangling fails for plain C names, which are then used as they stand. The name is copied
  // before the demangled buffer is freed, and freeing null does nothing.
  std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
  std::free(demangled);
  return name;
}

}  // namespace

std::string CommandLine() {
  std::string raw = ReadFile("/proc/self/cmdline");
  // The kernel ends every argument with NUL; separators sit only between them.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  return raw;
}

std::string LookupSymbols(std::string_view query) {
  std::string out;
  size_t pos = 0;
  while (pos < query.size()) {
    size_t end = query.find_first_of("+ \t\r\n", pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view word = query.substr(pos, end - pos);
    // Steps over the separator. After the last word pos lies beyond the end, which stops the loop;
    // repeated separators give empty words, which the prefix test skips.
    pos = end + 1;
    if (!word.starts_with("0x") && !word.starts_with("0X")) continue;
    uintptr_t addr = 0;
    // The prefix is cut off because from_chars does not accept it in base 16.
    std::string_view digits = word.substr(2);
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), addr, 16);
    // Skips a bare "0x", trailing characters as in "0x12zz", and values too large for an address.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) continue;
    std::string name = SymbolName(addr);
    // The address is printed from its value, not echoed: "0X1F" comes back as "0x1f". An address
    // given twice gives two lines.
    if (!name.empty()) out += fmt::format("{:#x} {}\n", addr, name);
  }
  return out;
}

const std::vector<std::string>& UnsupportedProfiles() { return Unsupported(); }

// The order of registration matters: the router tries patterns in turn, and the catch-all at the
// end would also match "cmdline" or "heap". The stop flag must not be null, as Profile reads it
// while waiting; it is shared with the owner, not copied.
void Register(httplib::Server& router, StopFlag stop, Notice notice) {
  router.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Index(), "text/html; charset=utf-8");
  });
  router.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(CommandLine(), "text/plain; charset=utf-8");
  });
  router.Get("/debug/pprof/profile",
             [stop, notice](const httplib::Request& req, httplib::Response& res) {
               Profile(req, res, stop, notice);
             });
  auto symbol = [](const httplib::Request& req, httplib::Response& res) {
    std::string query = req.method == "POST" ? req.body : std::string();
    if (req.method != "POST") {
      // The query string itself is the address list: /debug/pprof/symbol?0x1+0x2
      auto q = req.target.find('?');
      if (q != std::string::npos) query = req.target.substr(q + 1);
    }
    // Tells the client symbol lookup is available, as profile tools expect.
    std::string body = "num_symbols: 1\n";
    // The first line is fixed and is not a count of the results, so a query without known
    // addresses gets that line alone.
    body += LookupSymbols(query);
    res.set_content(body, "text/plain; charset=utf-8");
  };
  router.Get("/debug/pprof/symbol", symbol);
  router.Post("/debug/pprof/symbol", symbol);
  // No heap profile: the process keeps the C library's allocator, which records none.
  for (const std::string& name : Unsupported()) {
    router.Get("/debug/pprof/" + name, [name](const httplib::Request&, httplib::Response& res) {
      res.status = 501;
      res.set_content(name == "trace" ? "execution traces are not supported by this runtime\n"
                                      : fmt::format("{} profiles are not supported by this runtime\n", name),
                      "text/plain");
    });
  }
  // Any other name under the prefix is a profile this runtime does not have.
  router.Get(R"(/debug/pprof/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    // The pattern needs at least one character after the slash, so the index path does not end up
    // here.
    res.status = 404;
    res.set_content(fmt::format("Unknown profile: {}\n", std::string(req.matches[1])), "text/plain");
  });
}

}  // namespace trelvix::pprof
