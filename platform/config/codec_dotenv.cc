/*
 * Reads and writes settings as dotenv text. Decoding runs a single-pass Parser over the input and
 * yields a flat JSON object whose values are all strings. Encoding flattens the settings into a
 * sorted map, turns each value into text and quotes it where needed. The two directions share
 * ValidKeyChar, and the escapes Quote writes are ones the parser's double-quoted form undoes.
 */
#include <algorithm>
#include <map>
#include <string>

#include "platform/base/nlohmann_json.h"
#include "platform/config/codecs.h"
#include "platform/config/convert.h"
#include "platform/config/keys.h"

// KEY=value lines, "export " allowed in front, # comments. Values may be single-quoted
// (literal), double-quoted (\n \r \t \" \\ \$ escapes, may span lines) or bare (trimmed, a
// " #" starts a comment). Variables are not expanded: a value reads as written.

namespace trelvix::config::internal {

using nlohmann::json;

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Works by exclusion, so dots, dashes and non-ASCII bytes are allowed in names.
bool ValidKeyChar(char c) {
  return c != '=' && c != '#' && c != '"' && c != '\'' && !IsSpace(c) && c != '\n' && c != '\r';
}

// Keeps views only, so the text and the file name must outlive the parser. pos_ moves forward
// only, and line_ follows it for error messages.
class Parser {
 public:
  Parser(std::string_view text, std::string_view file) : s_(text), file_(file) {}

  Result<json> Run() {
    json out = json::object();
    while (pos_ < s_.size()) {
      SkipSpaces();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (s_[pos_] == '#') {
        SkipToLineEnd();
        NextLine();
        continue;
      }
      // The blank after the word is part of the match, so "export=1" still defines a variable
      // named export.
      if (s_.substr(pos_, 7) == "export " || s_.substr(pos_, 7) == "export\t") {
        pos_ += 7;
        SkipSpaces();
      }
      size_t key_start = pos_;
      while (pos_ < s_.size() && ValidKeyChar(s_[pos_])) pos_++;
      std::string key(s_.substr(key_start, pos_ - key_start));
      SkipSpaces();
      if (key.empty()) return Err(line_, "expected a variable name");
      if (pos_ >= s_.size() || s_[pos_] != '=') {
        return Err(line_, fmt::format("expected '=' after \"{}\"", key));
      }
      pos_++;
      SkipSpaces();
      auto value = Value();
      if (!value) return std::unexpected(value.error());
      // A name that appears twice keeps its last value.
      out[key] = *value;
      SkipSpaces();
      if (pos_ < s_.size() && s_[pos_] == '#') SkipToLineEnd();
      // Catches text after a closing quote, as in 'a' b. A bare value has already run to the line
      // end or to a comment.
      if (!AtLineEnd()) return Err(line_, "unexpected text after the value");
      NextLine();
    }
    return out;
  }

 private:
  Result<std::string> Value() {
    if (pos_ < s_.size() && (s_[pos_] == '\'' || s_[pos_] == '"')) {
      char q = s_[pos_++];
      // Remembered because line_ advances inside a multi-line value; an unterminated quote is
      // reported where it opened.
      int start_line = line_;
      std::string v;
      while (pos_ < s_.size() && s_[pos_] != q) {
        char c = s_[pos_++];
        if (c == '\n') line_++;
        // Only double quotes have escapes; between single quotes a backslash is an ordinary
        // character.
        if (c == '\\' && q == '"' && pos_ < s_.size()) {
          char e = s_[pos_++];
          switch (e) {
            case 'n':
              v += '\n';
              break;
            case 'r':
              v += '\r';
              break;
            case 't':
              v += '\t';
              break;
            case '"':
            case '\\':
            case '$':
              v += e;
              break;
            default:
              // An unknown escape keeps its backslash, so "\d" reads as the same two characters.
              v += '\\';
              v += e;
              // An escaped line break bypasses the count at the top of the loop and is counted
              // here to keep line numbers right.
              if (e == '\n') line_++;
          }
          continue;
        }
        v += c;
      }
      if (pos_ >= s_.size()) {
        return std::unexpected(ParseFailure(file_, start_line, "unterminated quoted value"));
      }
      pos_++;
      return v;
    }
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') {
      // A # opens a comment only after a blank: a#b is kept whole, while "a #b" gives a.
      if (s_[pos_] == '#' && pos_ > start && IsSpace(s_[pos_ - 1])) break;
      pos_++;
    }
    std::string_view v = s_.substr(start, pos_ - start);
    while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
    return std::string(v);
  }

  void SkipSpaces() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) pos_++;
  }
  void SkipToLineEnd() {
    while (pos_ < s_.size() && s_[pos_] != '\n') pos_++;
  }
  bool AtLineEnd() const { return pos_ >= s_.size() || s_[pos_] == '\n' || s_[pos_] == '\r'; }
  // Takes "\r\n" as one line end, and also a lone "\r" or "\n", so each adds one to line_.
  void NextLine() {
    if (pos_ < s_.size() && s_[pos_] == '\r') pos_++;
    if (pos_ < s_.size() && s_[pos_] == '\n') pos_++;
    line_++;
  }
  std::unexpected<Error> Err(int line, std::string_view why) const {
    return std::unexpected(ParseFailure(file_, line, why));
  }

  std::string_view s_;
  std::string_view file_;
  size_t pos_ = 0;
  int line_ = 1;
};

std::string Quote(std::string_view v) {
  // Text without any of these characters is written bare. The list covers what a bare value would
  // lose or cut short, such as blanks, # and line breaks.
  bool plain = v.find_first_of(" #\"'\\$\n\r\t") == std::string_view::npos;
  if (plain) return std::string(v);
  if (v.empty()) return "";
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '$':
        out += "\\$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

Result<json> DecodeDotenv(std::string_view text, std::string_view file) {
  return Parser(text, file).Run();
}

Result<std::string> EncodeDotenv(const json& settings, std::string_view delim) {
  std::map<std::string, json> flat;
  Flatten(settings, delim, flat);
  std::string out;
  for (const auto& [k, v] : flat) {
    // One unusable name fails the whole encoding, so no partial text is returned.
    if (k.empty() || !std::all_of(k.begin(), k.end(), ValidKeyChar)) {
      return Failf("key \"{}\" cannot be written as a dotenv name", k);
    }
    std::string text;
    if (v.is_array()) {
      // A list becomes one comma-joined text: [1,2] is written as 1,2 and decodes as the string
      // "1,2", not as a list.
      for (size_t i = 0; i < v.size(); i++) text += (i ? "," : "") + ToString(v[i]);
    } else {
      text = ToString(v);
    }
    out += k + "=" + Quote(text) + "\n";
  }
  return out;
}

}  // namespace trelvix::config::internal
