#pragma once

// Every message the server prints goes through Say. fmt::print throws when it cannot write
// (stderr on a full disk, a pipe whose reader went), and a throw out of main or a
// connection's thread aborts the process; a message that cannot be written is lost instead,
// and the server goes on, or exits with its own status.

#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <utility>

namespace trelvix::devserver {

template <class... T>
void Say(std::FILE* to, fmt::format_string<T...> format, T&&... args) noexcept {
  try {
    std::string text = fmt::format(format, std::forward<T>(args)...);
    std::fwrite(text.data(), 1, text.size(), to);
  } catch (...) {  // only memory can run out here: the message goes with it
  }
}

}  // namespace trelvix::devserver
