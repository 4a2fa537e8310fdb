// trelvix-devserver: the development Kubernetes API server as a process.

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devserver/say.h"
#include "devserver/server.h"

namespace {

using trelvix::devserver::Say;

constexpr std::string_view kUsage =
    "usage: trelvix-devserver [--address host:port] [--crd file]... [--kubeconfig file]\n"
    "                         [--token text] [--tls] [--state file] [--history-bytes size]\n"
    "                         [--max-connections n]\n";

// The last colon divides host from port, so an IPv6 address keeps its own colons: "[::1]:8443"
// gives host "::1" and port 8443. The outputs may already be changed when this returns false, so a
// caller must not use them then.
bool SplitAddress(const std::string& address, std::string& host, int& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string p = address.substr(colon + 1);
  // At most five digits get through, so std::stoi sees 99999 at worst and cannot throw; the range
  // check below does the rest.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoi(p);
  return port <= 65535 && !host.empty();
}

// A byte count as a Kubernetes quantity writes it: digits with an optional Ki, Mi or Gi.
bool ParseBytes(const std::string& text, size_t& bytes) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return false;
  // from_chars stops at the first character that is not a digit, and what is left is the unit:
  // "64Mi" gives n = 64, shift 20 and 67108864 bytes.
  std::string_view unit(end, text.data() + text.size() - end);
  int shift = unit.empty() ? 0 : unit == "Ki" ? 10 : unit == "Mi" ? 20 : unit == "Gi" ? 30 : -1;
  // The bound is checked before the shift so that no bits are lost: with Gi, n may be at most
  // 2^33, which makes the result 2^63. An unknown unit fails here too, through shift -1, and bytes
  // stays untouched.
  if (shift < 0 || n > (uint64_t{1} << (63 - shift))) return false;
  bytes = n << shift;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  trelvix::devserver::ServerOptions options;
  options.port = 8443;
  options.record_requests = false;  // only the in-process fixture reads them
  std::string kubeconfig;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Cut at the first '=', so a value may hold more of them: "--token=a=b" gives the token "a=b".
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    // Called after the name has matched, on the right of &&, so that an argument is consumed just
    // for an option that wants one. When none is left it returns false and the chain falls through
    // to the last else, which reports the option as incomplete.
    auto take = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      Say(stdout, "{}", kUsage);
      return 0;
    } else if (arg == "--tls" && !has_value) {
      options.tls = true;
    } else if (arg == "--address" && take()) {
      if (!SplitAddress(value, options.host, options.port)) {
        Say(stderr, "trelvix-devserver: --address {:?} is not host:port\n", value);
        return 2;
      }
    } else if (arg == "--crd" && take()) {
      options.crd_files.push_back(value);
    } else if (arg == "--kubeconfig" && take()) {
      kubeconfig = value;
    } else if (arg == "--state" && take()) {
      options.state_file = value;
    } else if (arg == "--history-bytes" && take()) {
      if (!ParseBytes(value, options.store.history_bytes)) {
        Say(stderr,
            "trelvix-devserver: --history-bytes {:?} is not a size (bytes, or a number "
            "with Ki, Mi or Gi)\n",
            value);
        return 2;
      }
    } else if (arg == "--max-connections" && take()) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Comparing end with the end of the text refuses trailing characters, so "10x" is an error
      // and not 10.
      if (ec != std::errc() || end != value.data() + value.size() || n == 0) {
        Say(stderr, "trelvix-devserver: --max-connections {:?} is not a positive number\n", value);
        return 2;
      }
      options.max_connections = n;
    } else if (arg == "--token" && take()) {
      options.token = value;
    } else {
      Say(stderr, "trelvix-devserver: unknown or incomplete option {:?}\n{}", arg, kUsage);
      return 2;
    }
  }

  // Block the stop signals in every thread; the main thread takes them with sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A new thread inherits the mask of its creator, so this has to come before the server starts. A
  // thread that left these signals unblocked could take one, and its default action would end the
  // process without Stop.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Otherwise a write to a connection the client has closed could kill the process; now the write
  // fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  trelvix::devserver::DevServer server(options);
  if (auto ok = server.Start(); !ok) {
    Say(stderr, "trelvix-devserver: {}\n", ok.error().What());
    return 1;
  }
  if (!kubeconfig.empty()) {
    if (auto ok = server.WriteKubeconfig(kubeconfig); !ok) {
      Say(stderr, "trelvix-devserver: {}\n", ok.error().What());
      return 1;
    }
  }
  Say(stdout, "listening on {}\n", server.Url());
  // Stdout to a pipe or file is buffered in full, and the main thread blocks next, so without the
  // flush a script waiting for this line might not see it until exit.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  return 0;
}
