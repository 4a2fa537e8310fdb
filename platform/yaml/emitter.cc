#include "platform/yaml/emitter.h"

#include <algorithm>
#include <cstdio>
#include <locale>
#include <vector>

#include "platform/yaml/utf8.h"

namespace trelvix::yaml {
namespace {

constexpr int kIndent = 4;
// Longer keys cannot be simple keys for every reader; they get the explicit "? " form.
constexpr size_t kMaxSimpleKey = 128;

int NextIndent(int column) { return kIndent * ((column + kIndent) / kIndent); }

bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }

bool IsLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  static const std::locale* utf8 = [] {
    try {
      return new std::locale("C.UTF-8");
    } catch (...) {
      return static_cast<std::locale*>(nullptr);
    }
  }();
  if (utf8 != nullptr) {
    return std::use_facet<std::ctype<wchar_t>>(*utf8).is(std::ctype_base::alpha,
                                                         static_cast<wchar_t>(c));
  }
  return c >= 0xC0;
}

class Writer {
 public:
  std::string Take() { return std::move(out_); }

  void Top(const nlohmann::json& v) {
    if (v.is_object() && !v.empty()) {
      Mapping(v, 0, false);
    } else if (v.is_array() && !v.empty()) {
      Sequence(v, 0, false);
    } else if (v.is_string() &&
               ChooseStyle(v.get_ref<const std::string&>(), false) == ScalarStyle::kLiteral) {
      Literal(v.get_ref<const std::string&>(), 0, kIndent);
    } else {
      Scalar(v, false);
      out_.push_back('\n');
    }
  }

 private:
  void Spaces(int n) { out_.append(static_cast<size_t>(n), ' '); }

  // Keys in natural order; the first entry may continue the current line (after "- ").
  void Mapping(const nlohmann::json& obj, int indent, bool continue_line) {
    std::vector<const std::string*> keys;
    keys.reserve(obj.size());
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(),
              [](const std::string* a, const std::string* b) { return NaturalLess(*a, *b); });
    bool first = true;
    for (const std::string* key : keys) {
      if (!(first && continue_line)) Spaces(indent);
      first = false;
      if (key->size() > kMaxSimpleKey) {
        out_ += "? ";
        String(*key, true);
        out_.push_back('\n');
        Spaces(indent);
      } else {
        String(*key, true);
      }
      out_.push_back(':');
      ValueAfterKey(obj.find(*key).value(), indent);
    }
  }

  void Sequence(const nlohmann::json& arr, int indent, bool continue_line) {
    bool first = true;
    for (const auto& item : arr) {
      if (!(first && continue_line)) Spaces(indent);
      first = false;
      out_ += "- ";
      Item(item, indent);
    }
  }

  void ValueAfterKey(const nlohmann::json& v, int key_indent) {
    if (v.is_object() && !v.empty()) {
      out_.push_back('\n');
      Mapping(v, NextIndent(key_indent), false);
    } else if (v.is_array() && !v.empty()) {
      out_.push_back('\n');
      Sequence(v, NextIndent(key_indent), false);
    } else if (v.is_string() &&
               ChooseStyle(v.get_ref<const std::string&>(), false) == ScalarStyle::kLiteral) {
      out_.push_back(' ');
      Literal(v.get_ref<const std::string&>(), key_indent, NextIndent(key_indent));
    } else {
      out_.push_back(' ');
      Scalar(v, false);
      out_.push_back('\n');
    }
  }

  void Item(const nlohmann::json& v, int dash_indent) {
    const int inner = dash_indent + 2;
    if (v.is_object() && !v.empty()) {
      Mapping(v, inner, true);
    } else if (v.is_array() && !v.empty()) {
      Sequence(v, inner, true);
    } else if (v.is_string() &&
               ChooseStyle(v.get_ref<const std::string&>(), false) == ScalarStyle::kLiteral) {
      Literal(v.get_ref<const std::string&>(), dash_indent, inner);
    } else {
      Scalar(v, false);
      out_.push_back('\n');
    }
  }

  void Scalar(const nlohmann::json& v, bool as_key) {
    switch (v.type()) {
      case nlohmann::json::value_t::object:
        out_ += "{}";
        break;
      case nlohmann::json::value_t::array:
        out_ += "[]";
        break;
      case nlohmann::json::value_t::string:
        String(v.get_ref<const std::string&>(), as_key);
        break;
      case nlohmann::json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
      case nlohmann::json::value_t::number_float:
        // Every number is a 64-bit float by the time it reaches a document.
        out_ += FormatFloat(v.get<double>());
        break;
      default:
        out_ += "null";
        break;
    }
  }

  void String(const std::string& s, bool as_key) {
    switch (ChooseStyle(s, as_key)) {
      case ScalarStyle::kPlain:
        out_ += s;
        break;
      case ScalarStyle::kSingleQuoted:
        out_.push_back('\'');
        for (char c : s) {
          if (c == '\'') out_.push_back('\'');
          out_.push_back(c);
        }
        out_.push_back('\'');
        break;
      case ScalarStyle::kDoubleQuoted:
      case ScalarStyle::kLiteral:  // only reached for keys, which cannot be blocks
        DoubleQuoted(s);
        break;
    }
  }

  void DoubleQuoted(const std::string& s) {
    out_.push_back('"');
    for (char32_t c : DecodeUtf8(s)) {
      switch (c) {
        case 0x00:
          out_ += "\\0";
          continue;
        case 0x07:
          out_ += "\\a";
          continue;
        case 0x08:
          out_ += "\\b";
          continue;
        case 0x09:
          out_ += "\\t";
          continue;
        case 0x0A:
          out_ += "\\n";
          continue;
        case 0x0B:
          out_ += "\\v";
          continue;
        case 0x0C:
          out_ += "\\f";
          continue;
        case 0x0D:
          out_ += "\\r";
          continue;
        case 0x1B:
          out_ += "\\e";
          continue;
        case '"':
          out_ += "\\\"";
          continue;
        case '\\':
          out_ += "\\\\";
          continue;
        case 0x85:
          out_ += "\\N";
          continue;
        case 0x2028:
          out_ += "\\L";
          continue;
        case 0x2029:
          out_ += "\\P";
          continue;
        default:
          break;
      }
      if (IsPrintable(c)) {
        AppendUtf8(out_, c);
        continue;
      }
      char buf[16];
      if (c <= 0xFF) {
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      } else if (c <= 0xFFFF) {
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(c));
      }
      out_ += buf;
    }
    out_.push_back('"');
  }

  // A literal block: header on the current line, lines at `content_indent`.
  void Literal(const std::string& s, int parent_indent, int content_indent) {
    out_.push_back('|');
    if (s.front() == ' ' || s.front() == '\n') {
      out_.push_back(static_cast<char>('0' + (content_indent - std::max(parent_indent, 0))));
    }
    if (s.back() != '\n') {
      out_.push_back('-');
    } else if (s.size() == 1 || s[s.size() - 2] == '\n') {
      out_.push_back('+');
    }
    out_.push_back('\n');
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      const size_t end = nl == std::string::npos ? s.size() : nl;
      if (end > pos) {
        Spaces(content_indent);
        out_.append(s, pos, end - pos);
      }
      out_.push_back('\n');
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }

  std::string out_;
};

}  // namespace

bool NaturalLess(std::string_view a_text, std::string_view b_text) {
  // Plain ASCII keys are the common case; decode only when needed.
  const std::u32string a = DecodeUtf8(a_text);
  const std::u32string b = DecodeUtf8(b_text);
  bool after_digit = false;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) {
      after_digit = IsAsciiDigit(a[i]);
      continue;
    }
    const bool al = IsLetter(a[i]), bl = IsLetter(b[i]);
    if (al && bl) return a[i] < b[i];
    if (al || bl) return after_digit ? al : bl;
    // Two non-letters: digit runs that start here compare by value, shorter first on a tie.
    size_t ai = i, bi = i;
    unsigned __int128 an = 0, bn = 0;
    bool a_over = false, b_over = false;
    for (; ai < a.size() && IsAsciiDigit(a[ai]); ++ai) {
      an = an * 10 + (a[ai] - '0');
      if (an > (static_cast<unsigned __int128>(1) << 100)) a_over = true;
    }
    for (; bi < b.size() && IsAsciiDigit(b[bi]); ++bi) {
      bn = bn * 10 + (b[bi] - '0');
      if (bn > (static_cast<unsigned __int128>(1) << 100)) b_over = true;
    }
    if (!a_over && !b_over && an != bn) return an < bn;
    if (ai - i != bi - i) return ai - i < bi - i;
    return a[i] < b[i];
  }
  return a.size() < b.size();
}

std::string Emit(const nlohmann::json& value) {
  Writer w;
  w.Top(value);
  return w.Take();
}

}  // namespace trelvix::yaml
