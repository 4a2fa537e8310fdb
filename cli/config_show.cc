/*
 * Adds the config command with its show child, which prints the store's settings in a chosen
 * format. The settings are encoded in memory, written to a file in the temporary directory, read
 * back and sent to the root's output. Each step runs only if the one before succeeded, so what is
 * printed is what the file holds.
 */
#include "cli/config_show.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/cli.h"

namespace trelvix::cli {
namespace {

// The argument becomes part of a file name in a shared directory: only a plain extension
// may be used, so that it cannot point the write elsewhere.
bool PlainExtension(std::string_view ext) {
  if (ext.empty()) return false;
  for (char c : ext) {
    // The cast matters: isalnum is undefined for negative char values. Dots and slashes fail here,
    // so "../x" is refused.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

Status WriteAll(int fd, const std::string& text, const std::string& path) {
  size_t done = 0;
  // write may take only part of the text, so done advances by what was accepted and the next call
  // starts there.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted by a signal before anything was written: the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failf("write {}: {}", path, std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> ReadAll(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read error is kept first.
      int e = errno;
      ::close(fd);
      return Failf("read {}: {}", path, std::strerror(e));
    }
    // Zero bytes means end of file; an empty file gives an empty string.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

void InitConf() {
  Framework& fw = State();
  auto conf = std::make_unique<command::Command>("config", "Manage configuration options");
  conf->aliases = {"conf"};
  conf->args = command::NoArgs();

  auto show = std::make_unique<command::Command>(
      "show <extension>", "Display the currently loaded configuration in specified format");
  // Guarantees the args.at(0) in ConfShowCmdRun.
  show->args = command::ExactArgs(1);
  show->valid_args = config::SupportedExtensions();
  show->run = ConfShowCmdRun;
  conf->AddCommand(std::move(show));
  fw.root->AddCommand(std::move(conf));
}

Status ConfShowCmdRun(command::Command& cmd, const command::Args& args) {
  Framework& fw = State();
  const std::string& ext = args.at(0);
  if (!PlainExtension(ext)) {
    return std::unexpected(
        Error::Derived(fmt::format("unsupported config type {}", command::Quote(ext)),
                       config::ErrUnsupportedConfigType()));
  }
  std::string dir = fw.getenv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  // With TMPDIR unset, root "tool" and extension "yaml" this is /tmp/tool-config.yaml.
  const std::string path = fmt::format("{}/{}-config.{}", dir, fw.root->Name(), ext);
  // Encoding first: an unsupported extension writes nothing.
  auto text = fw.store->EncodeSettings(ext);
  if (!text) return std::unexpected(text.error());
  // The name is predictable and the directory usually shared: never follow a link there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  Status written = WriteAll(fd, *text, path);
  // close stands first in the condition so that it runs even after a failed write; its own error
  // is reported only if the write succeeded, which keeps the first cause.
  if (::close(fd) != 0 && written) written = Failf("close {}: {}", path, std::strerror(errno));
  if (!written) return written;
  auto back = ReadAll(path);
  if (!back) return std::unexpected(back.error());
  fw.root->Out() << *back;
  fw.root->Out().flush();
  return {};
}

}  // namespace trelvix::cli
