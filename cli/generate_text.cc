/*
 * Turns texts and JSON values into the pieces that the template writers assemble. Comment calls
 * WrapAndPfx, which lets Wrap break the text and then prefixes each resulting line. GoText renders
 * a value recursively and hands floats to FloatText. Printer keeps no error state between calls,
 * so one failed write does not stop the pieces after it.
 */
#include "cli/generate_text.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "platform/base/nlohmann_json.h"

namespace trelvix::cli {
namespace {

// Characters, not bytes: a UTF-8 continuation byte does not count.
size_t Width(std::string_view s) {
  // For a two-byte character such as C3 A4, C3 & C0 is C0 and counts, while A4 & C0 is 80 and does
  // not.
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Fills lines greedily. Blanks wait in space until the next word shows whether they belong inside
// the line or fall at a break.
std::string Wrap(std::string_view text, size_t limit) {
  std::string out, line, space, word;
  auto flush_word = [&] {
    if (word.empty()) {
      space.clear();  // blanks at the end of a line are dropped
      return;
    }
    // With a limit of 9, "aaaa bbbbb" needs 4 + 1 + 5 = 10 and breaks. The check for an empty line
    // keeps an overlong first word from producing an empty line before it.
    if (!line.empty() && Width(line) + Width(space) + Width(word) > limit) {
      out += line;
      out += '\n';
      line = word;
    } else {
      line += space;
      line += word;
    }
    space.clear();
    word.clear();
  };
  for (char c : text) {
    if (c == '\n') {
      flush_word();
      out += line;
      out += '\n';
      line.clear();
    } else if (IsBlank(c)) {
      // Flushing without a word would clear space, and a run of several blanks would shrink to its
      // last one.
      if (!word.empty()) flush_word();
      space += c;
    } else {
      word += c;
    }
  }
  // The last word has no blank or line break after it to trigger the flush.
  flush_word();
  out += line;
  return out;
}

std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Enough for either form: fixed notation is used only below 1e21, and small values have at most
  // a few zeros before their digits.
  char buf[64];
  // Shortest round-trip digits; exponent form outside [1e-4, 1e21) as fmt's %v does.
  double a = std::fabs(d);
  auto fmt_kind = (a != 0 && (a < 1e-4 || a >= 1e21)) ? std::chars_format::scientific
                                                      : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, fmt_kind);
  std::string s(buf, end);
  if (fmt_kind == std::chars_format::scientific) {
    // 1e+21 rather than 1e21; two exponent digits at least.
    size_t e = s.find('e');
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    char sign = '+';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
      sign = exp[0];
      exp = exp.substr(1);
    }
    if (exp.size() < 2) exp = "0" + exp;
    s = mant + "e" + sign + exp;
  }
  return s;
}

}  // namespace

std::string WrapAndPfx(std::string_view text, int width, std::string_view prefix) {
  // Signed arithmetic, because a prefix longer than the width would wrap around as size_t. A limit
  // below 1 becomes 1, which puts each word on its own line.
  long limit = static_cast<long>(width) - static_cast<long>(prefix.size());
  std::string wrapped = Wrap(text, limit < 1 ? 1 : static_cast<size_t>(limit));
  std::string out(prefix);
  // A text that ends in a line break therefore ends with a bare prefix.
  for (char c : wrapped) {
    out += c;
    if (c == '\n') out += prefix;
  }
  return out;
}

std::string Comment(std::string_view text) { return WrapAndPfx(text, 78, "# "); }

std::string GoText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // Kept apart from the signed case, since values above the int64_t maximum would not survive
      // that conversion.
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FloatText(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); i++) out += (i ? " " : "") + GoText(v[i]);
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += (first ? "" : " ") + it.key() + ":" + GoText(it.value());
        first = false;
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

const command::Flag* RootOption(const command::Command& root, std::string_view name) {
  // A local option wins over a persistent one of the same name.
  if (const command::Flag* f = root.Flags().Lookup(name)) return f;
  return root.PersistentFlags().Lookup(name);
}

void Printer::Print(std::string_view text) {
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out_) {
    // Left in its failed state, the stream would ignore the pieces that follow.
    out_.clear();
    fallback_ << "unable to output print\n";
  }
}

}  // namespace trelvix::cli
