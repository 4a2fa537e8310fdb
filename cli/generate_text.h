#pragma once

// Text pieces shared by the template generators.

#include <iostream>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/command/command.h"

namespace trelvix::cli {

// Word-wraps `text` to lines of at most width minus the prefix's length characters
// (breaking only at blanks; a longer word stands alone; existing line breaks stay) and puts
// `prefix` before every line. An empty line becomes the bare prefix.
std::string WrapAndPfx(std::string_view text, int width, std::string_view prefix);

// A comment block: WrapAndPfx(text, 78, "# ").
std::string Comment(std::string_view text);

// The default text form of a value: texts as they are, true/false, numbers in decimal (or
// the shortest float form), lists as [a b], maps as map[k:v], null as <nil>.
std::string GoText(const nlohmann::json& v);

// The option of the root command named `name` (local or persistent), or null.
const command::Flag* RootOption(const command::Command& root, std::string_view name);

// Writes pieces to a stream; a failed write prints "unable to output print" to the
// fallback stream and clears the error so that the following pieces are still tried.
class Printer {
 public:
  explicit Printer(std::ostream& out, std::ostream& fallback = std::cout)
      : out_(out), fallback_(fallback) {}
  void Print(std::string_view text);

 private:
  std::ostream& out_;
  std::ostream& fallback_;
};

}  // namespace trelvix::cli
