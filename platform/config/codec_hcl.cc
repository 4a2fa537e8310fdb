/*
 * Decoding takes two passes: Lexer turns the whole text into a token list closed by kEnd, then
 * Parser descends recursively through that list and builds a json object in place. Encoding is one
 * recursive walk that writes a body's plain members as attributes and its object members as nested
 * blocks. The first failure ends the work and travels up as a Result with the file name and line.
 * IdentStart and IdentChar serve both directions, so a key the writer leaves bare is one the lexer
 * reads back as a single identifier.
 */
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "platform/base/nlohmann_json.h"
#include "platform/base/utf8.h"
#include "platform/config/codecs.h"

// The subset of HCL that settings need: attributes "key = value" with strings, numbers,
// booleans, null, lists and objects ({ k = v, ... }), and blocks "name [label ...] { ... }",
// which nest as objects (a block repeated under the same name is merged). Comments: #, //
// and /* */. Template interpolation ("${...}", "%{...}") is not evaluated and is refused;
// "$${" and "%%{" stand for the literal texts.

namespace trelvix::config::internal {

using nlohmann::json;

namespace {

// Line breaks are tokens because they end an attribute; other blanks and comments leave none. kEnd
// also serves as the closing token of the top-level body.
enum class Tok {
  kIdent,
  kString,
  kNumber,
  kEquals,
  kColon,
  kComma,
  kLBrace,
  kRBrace,
  kLBracket,
  kRBracket,
  kNewline,
  kEnd
};

// For a string, text holds the decoded content without quotes; for a number, the spelling with its
// sign. It is empty for kNewline and kEnd. line is where the token starts, counted from 1.
struct Token {
  Tok kind;
  std::string text;
  int line;
};

// The cast matters: isalpha and isalnum are undefined for a negative char, which bytes of UTF-8
// text can be.
bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// A single forward scan with pos_ as the cursor. Tokens own copies of their text, so they do not
// depend on the input once Run returns.
class Lexer {
 public:
  Lexer(std::string_view s, std::string_view file) : s_(s), file_(file) {}

  Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    while (true) {
      SkipBlanksAndComments();
      // SkipBlanksAndComments returns nothing, so it leaves its error in failed_, which has to be
      // checked before the next character is read.
      if (failed_) return std::unexpected(*failed_);
      if (pos_ >= s_.size()) break;
      char c = s_[pos_];
      int line = line_;
      if (c == '\n') {
        out.push_back({Tok::kNewline, "", line});
        pos_++;
        // Counted after the push, so the token carries the number of the line it ends.
        line_++;
      } else if (IdentStart(c)) {
        size_t b = pos_;
        while (pos_ < s_.size() && IdentChar(s_[pos_])) pos_++;
        out.push_back({Tok::kIdent, std::string(s_.substr(b, pos_ - b)), line});
      } else if (c == '"') {
        auto str = String();
        if (!str) return std::unexpected(str.error());
        out.push_back({Tok::kString, *str, line});
      } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
        size_t b = pos_;
        pos_++;
        // A sign continues the number only straight after an "e": "1.5e-3" is one token, while
        // "1-2" becomes "1" and "-2", which the parser then refuses. Letters are taken as well, so
        // "0x10" arrives whole and Number can name it in its error.
        while (pos_ < s_.size() &&
               (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                ((s_[pos_] == '-' || s_[pos_] == '+') &&
                 (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))) {
          pos_++;
        }
        out.push_back({Tok::kNumber, std::string(s_.substr(b, pos_ - b)), line});
      } else {
        Tok k;
        switch (c) {
          case '=':
            k = Tok::kEquals;
            break;
          case ':':
            k = Tok::kColon;
            break;
          case ',':
            k = Tok::kComma;
            break;
          case '{':
            k = Tok::kLBrace;
            break;
          case '}':
            k = Tok::kRBrace;
            break;
          case '[':
            k = Tok::kLBracket;
            break;
          case ']':
            k = Tok::kRBracket;
            break;
          default:
            return std::unexpected(
                ParseFailure(file_, line, fmt::format("unexpected character '{}'", c)));
        }
        out.push_back({k, std::string(1, c), line});
        pos_++;
      }
    }
    // The parser relies on this last token: its cursor stops there, and so it never runs past the
    // list.
    out.push_back({Tok::kEnd, "", line_});
    return out;
  }

 private:
  // Comments with # or // stop before the line break, so the break still ends the attribute. A
  // block comment swallows its breaks: an attribute followed by one that spans lines is not ended
  // by it.
  void SkipBlanksAndComments() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        pos_++;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') pos_++;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        int start = line_;
        size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          failed_ = ParseFailure(file_, start, "unterminated comment");
          return;
        }
        // The breaks inside the comment yield no tokens, so they are counted here to keep later
        // error lines right.
        for (size_t i = pos_; i < end; i++) line_ += s_[i] == '\n';
        pos_ = end + 2;
      } else {
        return;
      }
    }
  }

  // Expects pos_ on the opening quote and leaves it behind the closing one. A raw line break or
  // the end of the text inside the string is an error, reported at the line where the string
  // began.
  Result<std::string> String() {
    int start = line_;
    pos_++;  // opening quote
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\n') break;
      if ((c == '$' || c == '%') && pos_ < s_.size()) {
        if (s_[pos_] == '{') {
          return std::unexpected(
              ParseFailure(file_, start, "template interpolation is not supported"));
        }
        // The doubled sign counts only before a brace: "$${a}" gives "${a}", but "$$a" stays
        // "$$a". In "$$${" the first sign is plain and the rest decodes, which gives "$${".
        if (s_[pos_] == c && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{') {
          out += c;
          out += '{';
          pos_ += 2;
          continue;
        }
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'u': {
          if (pos_ + 4 > s_.size()) {
            return std::unexpected(ParseFailure(file_, start, "malformed \\u escape"));
          }
          unsigned cp = 0;
          auto r = std::from_chars(s_.data() + pos_, s_.data() + pos_ + 4, cp, 16);
          // from_chars stops quietly at the first non-hex character, so the end pointer is
          // compared too: "12g4" would otherwise pass as 0x12.
          if (r.ec != std::errc() || r.ptr != s_.data() + pos_ + 4) {
            return std::unexpected(ParseFailure(file_, start, "malformed \\u escape"));
          }
          pos_ += 4;
          utf8::Append(out, cp);
          break;
        }
        default:
          return std::unexpected(
              ParseFailure(file_, start, fmt::format("unknown escape \\{} in string", e)));
      }
    }
    return std::unexpected(ParseFailure(file_, start, "unterminated string"));
  }

  std::string_view s_;
  std::string_view file_;
  size_t pos_ = 0;
  int line_ = 1;
  std::optional<Error> failed_;
};

// Recursive descent with one token of lookahead. The token list must end in kEnd and does not
// change after construction, so references from Peek and Next stay valid while the cursor moves.
class Parser {
 public:
  Parser(std::vector<Token> toks, std::string_view file) : t_(std::move(toks)), file_(file) {}

  Result<json> Run() {
    json out = json::object();
    auto st = Body(out, Tok::kEnd, "");
    if (!st) return std::unexpected(st.error());
    return out;
  }

 private:
  const Token& Peek() const { return t_[i_]; }
  // At the last token the cursor stays put, so reading past the end yields kEnd again.
  const Token& Next() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }
  void SkipNewlines() {
    while (Peek().kind == Tok::kNewline) i_++;
  }
  std::unexpected<Error> Err(const Token& t, std::string_view why) const {
    return std::unexpected(ParseFailure(file_, t.line, why));
  }

  // Builds the dotted path that errors show, such as "a.b"; the json itself is never addressed by
  // it.
  static std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

  // Attributes and blocks up to `close` (a closing brace or the end of the file); `path`
  // names the body in errors.
  Status Body(json& obj, Tok close, const std::string& path) {
    while (true) {
      SkipNewlines();
      const Token& t = Peek();
      // Tested before the kEnd check below: the top level closes on kEnd and succeeds, while a
      // nested body that meets kEnd is missing its brace.
      if (t.kind == close) {
        Next();
        return {};
      }
      if (t.kind == Tok::kEnd) return Err(t, "unexpected end of file, expected '}'");
      if (t.kind != Tok::kIdent && t.kind != Tok::kString) {
        return Err(t, fmt::format("expected an attribute or block name, got \"{}\"", t.text));
      }
      Token name = Next();
      if (Peek().kind == Tok::kEquals) {
        Next();
        // A block of the same name counts as well, so an attribute can neither be set twice nor
        // replace an earlier block.
        if (obj.contains(name.text))
          return Err(name, fmt::format("duplicate attribute \"{}\"", name.text));
        auto v = Value(Join(path, name.text));
        if (!v) return std::unexpected(v.error());
        obj[name.text] = std::move(*v);
        const Token& end = Peek();
        // Accepting the closing token lets a one-line body such as "b { a = 1 }" pass; "a = 1 b =
        // 2" is refused.
        if (end.kind != Tok::kNewline && end.kind != Tok::kEnd && end.kind != close) {
          return Err(end, fmt::format("expected a line break after attribute \"{}\"", name.text));
        }
        continue;
      }
      // A block: name, labels, then a body; each label opens one more level.
      json* target = &obj;
      std::vector<std::string> labels = {name.text};
      std::string block = Join(path, name.text);
      while (Peek().kind == Tok::kIdent || Peek().kind == Tok::kString) {
        labels.push_back(Next().text);
        block = Join(block, labels.back());
      }
      if (Peek().kind != Tok::kLBrace) {
        return Err(Peek(), fmt::format("expected '=' or '{{' after \"{}\"", name.text));
      }
      Next();
      for (const auto& p : labels) {
        // operator[] inserts null for a missing name, which then becomes an object. An attribute
        // set to null looks the same and gives way to the block; another non-object value is a
        // clash.
        json& child = (*target)[p];
        if (child.is_null()) child = json::object();
        if (!child.is_object())
          return Err(name, fmt::format("block \"{}\" clashes with an attribute", p));
        target = &child;
      }
      // The body is written straight into the existing object, which is what merges repeated
      // blocks: b { x = 1 } and b { y = 2 } give both keys, while a second x is a duplicate.
      auto st = Body(*target, Tok::kRBrace, block);
      if (!st) return st;
    }
  }

  // Consumes exactly one value and leaves the cursor behind it; the caller checks what follows.
  // Line breaks before the value are skipped, so it may start on the line after the "=".
  Result<json> Value(const std::string& path) {
    SkipNewlines();
    const Token t = Next();
    switch (t.kind) {
      case Tok::kString:
        return t.text;
      case Tok::kNumber:
        return Number(t, path);
      case Tok::kIdent:
        if (t.text == "true") return true;
        if (t.text == "false") return false;
        if (t.text == "null") return nullptr;
        return Err(t, fmt::format("unsupported expression \"{}\"", t.text));
      // After a comma the loop looks for the bracket again, so "[1, 2,]" is accepted, while "[,]"
      // fails because Value meets a comma. Line breaks may stand on either side of a comma.
      case Tok::kLBracket: {
        json arr = json::array();
        while (true) {
          SkipNewlines();
          if (Peek().kind == Tok::kRBracket) {
            Next();
            return arr;
          }
          auto v = Value(fmt::format("{}[{}]", path, arr.size()));
          if (!v) return v;
          arr.push_back(std::move(*v));
          SkipNewlines();
          if (Peek().kind == Tok::kComma) {
            Next();
          } else if (Peek().kind != Tok::kRBracket) {
            return Err(Peek(), "expected ',' or ']' in list");
          }
        }
      }
      // Entries are parted by a comma or a line break, and a trailing comma is fine. A comma at
      // the start of the next line is refused, unlike in a list, because it is read as a key.
      case Tok::kLBrace: {
        json obj = json::object();
        while (true) {
          SkipNewlines();
          if (Peek().kind == Tok::kRBrace) {
            Next();
            return obj;
          }
          Token key = Next();
          if (key.kind != Tok::kIdent && key.kind != Tok::kString)
            return Err(key, "expected an object key");
          if (Peek().kind != Tok::kEquals && Peek().kind != Tok::kColon) {
            return Err(Peek(), "expected '=' or ':' after object key");
          }
          Next();
          auto v = Value(Join(path, key.text));
          if (!v) return v;
          // A repeated key in an object value replaces the earlier one, whereas Body reports a
          // duplicate attribute.
          obj[key.text] = std::move(*v);
          if (Peek().kind == Tok::kComma)
            Next();
          else if (Peek().kind != Tok::kNewline && Peek().kind != Tok::kRBrace) {
            return Err(Peek(), "expected ',', a line break or '}' in object");
          }
        }
      }
      default:
        return Err(t, t.kind == Tok::kEnd
                          ? "unexpected end of file, expected a value"
                          : fmt::format("unexpected \"{}\", expected a value", t.text));
    }
  }

  // A whole number is int64, or uint64 above that range (as the JSON reader keeps it); one
  // beyond 64 bits is refused rather than changed into a float, as is a float beyond a double.
  Result<json> Number(const Token& t, const std::string& path) {
    std::string_view s = t.text;
    bool neg = !s.empty() && s[0] == '-';
    // from_chars does not accept a leading "+", so the sign is taken off and a minus is handed to
    // WholeNumber separately.
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    const bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      if (auto v = WholeNumber(s, 10, neg)) return std::move(*v);
      return std::unexpected(NumberOutOfRange(file_, t.line, path, t.text, NumberKind::kInteger));
    }
    // The lexer took letters and signs after an "e" too: only a decimal number is one.
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
    // The whole text must be used up: "0x10" stops after the "0" and is malformed. An out-of-range
    // result such as "1e999" is still well formed, so it gets the range error instead. The search
    // for "n" shuts out "inf" and "nan", which from_chars would read, as in "-inf".
    bool decimal = !s.empty() && s[0] != '-' && s[0] != '+' && r.ptr == s.data() + s.size() &&
                   (r.ec == std::errc() || r.ec == std::errc::result_out_of_range) &&
                   s.find_first_of("nN") == std::string_view::npos;
    if (!decimal) return Err(t, fmt::format("malformed number \"{}\"", t.text));
    if (auto v = DecimalNumber(t.text)) return *v;
    return std::unexpected(NumberOutOfRange(file_, t.line, path, t.text, NumberKind::kFloat));
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  std::string_view file_;
};

// Words that Value treats as keywords are quoted as well, though the parser would take them bare
// as a key.
bool BareKey(const std::string& k) {
  if (k.empty() || !IdentStart(k[0])) return false;
  if (k == "true" || k == "false" || k == "null") return false;
  for (char c : k) {
    if (!IdentChar(c)) return false;
  }
  return true;
}

std::string QuoteString(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '$':
      case '%':
        out += c;
        if (i + 1 < s.size() && s[i + 1] == '{') out += c;  // keep it literal
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string Key(const std::string& k) { return BareKey(k) ? k : QuoteString(k); }

// Writes a value as a one-line expression. Objects come here when they sit inside a list, where a
// block cannot stand; WriteBody handles the others.
std::string Inline(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += (first ? " " : ", ") + Key(it.key()) + " = " + Inline(it.value());
        first = false;
      }
      return out + (first ? "}" : " }");
    }
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); i++) out += (i ? ", " : "") + Inline(v[i]);
      return out + "]";
    }
    case json::value_t::string:
      return QuoteString(v.get<std::string>());
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    // Kept apart from the signed case: 18446744073709551615 read as int64 would be written as -1.
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: {
      return FloatText(v.get<double>());  // EncodeHcl refused infinities and NaN
    }
    default:
      return "null";
  }
}

// Appends to out with two spaces of indent per level. Members a, b and c with b an object come out
// as a, c, then the block b. An empty object still gets its braces, and so reads back as an empty
// object rather than vanishing.
void WriteBody(const json& obj, int depth, std::string& out) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it->is_object()) continue;
    out += indent + Key(it.key()) + " = " + Inline(it.value()) + "\n";
  }
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it->is_object()) continue;
    out += indent + Key(it.key()) + " {\n";
    WriteBody(*it, depth + 1, out);
    out += indent + "}\n";
  }
}

}  // namespace

// Lexing finishes before parsing starts, so a bad character late in the text is reported ahead of
// a syntax error on an earlier line.
Result<json> DecodeHcl(std::string_view text, std::string_view file) {
  auto toks = Lexer(text, file).Run();
  if (!toks) return std::unexpected(toks.error());
  return Parser(std::move(*toks), file).Run();
}

// The check covers the whole tree before anything is written, because WriteBody and Inline have no
// way to report a failure.
Result<std::string> EncodeHcl(const json& settings) {
  if (auto spot = FindBad(settings, NotFinite)) {
    return Failf("key \"{}\" holds {}, which hcl cannot carry", spot->path,
                 FloatText(*spot->value));
  }
  std::string out;
  WriteBody(settings, 0, out);
  return out;
}

}  // namespace trelvix::config::internal
