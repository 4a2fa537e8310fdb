/*
 * Reports a process's CPU time, memory, start time and file descriptors as Prometheus metric
 * families, read afresh from /proc at each collection. Collect parses the stat file, converts
 * clock ticks and pages into seconds and bytes, then adds the descriptor figures. What can't be
 * read is left out instead of raising an error.
 */
#include "platform/kube/runtime/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace trelvix::kube::runtime::metrics {
namespace {

// The fields of /proc/<pid>/stat after the command name, which may hold blanks and ')'.
std::vector<std::string> StatFields(const std::string& proc_dir) {
  // A file that can't be opened reads as empty text, has no ')' and so gives an empty list.
  std::ifstream in(proc_dir + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Searching from the end copes with a name like "a) b": "7 (a) b) S 1" yields the fields "S" and
  // "1".
  auto close = all.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(all.substr(close + 1));
  std::vector<std::string> out;
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

// Boot time in seconds since the epoch, or 0 if the line is missing. A malformed number makes
// std::stod throw, which Collect catches.
double BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return 0;
}

int CountFds(const std::string& proc_dir) {
  DIR* d = opendir((proc_dir + "/fd").c_str());
  // -1 tells the caller that the count is unknown, so the family is dropped instead of showing
  // zero.
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Skips "." and ".."; descriptor entries are plain numbers.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  // With 0, 1 and 2 open, the listing also shows this handle: 4 entries, so 3 is returned.
  return n - 1;  // the directory handle opened for this count
}

// The value must go into the member that matches the type; anything but a counter is stored as a
// gauge.
prometheus::MetricFamily One(std::string name, std::string help, prometheus::MetricType type, double v) {
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {m}};
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  auto f = StatFields(proc_dir_);
  // After the name: state is f[0]; utime f[11], stime f[12], starttime f[19], rss f[21].
  if (f.size() < 22) return {};
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  double cpu, start, rss, vsize;
  try {
    // At 100 ticks a second, 250 user and 50 system ticks make 3 seconds.
    cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    // The field counts ticks since boot: boot at 1000 and 500 ticks at 100 a second give 1005.
    start = BootTime() + std::stod(f[19]) / ticks;
    vsize = std::stod(f[20]);
    // Resident size is in pages, unlike the virtual size above, which is already in bytes: 3 pages
    // of 4096 are 12288.
    rss = std::stod(f[21]) * page;
  } catch (const std::exception&) {
    return {};  // an unreadable /proc leaves the process metrics out rather than failing the scrape
  }
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out;
  out.push_back(One("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    MetricType::Counter, cpu));
  int fds = CountFds(proc_dir_);
  if (fds >= 0) out.push_back(One("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds));
  rlimit lim{};
  // Gives the soft limit of the calling process, whatever proc_dir_ points to.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    out.push_back(One("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                      static_cast<double>(lim.rlim_cur)));
  }
  out.push_back(One("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, rss));
  out.push_back(One("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                    MetricType::Gauge, start));
  out.push_back(One("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, vsize));
  return out;
}

// Several managers may share the default registry, so the flag lets only the first call add the
// collector.
void RegisterProcessCollector() {
  static std::once_flag once;
  std::call_once(once, [] { DefaultRegistry().AddCollector(std::make_shared<ProcessCollector>()); });
}

}  // namespace trelvix::kube::runtime::metrics
