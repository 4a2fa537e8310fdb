/*
 * Turns a value tree into block-style YAML by appending to a single string. Mapping and Sequence
 * recurse into each other for non-empty collections, while Inline finishes a line with a scalar or
 * an empty collection. The current column is passed down as an argument and not stored, so a
 * subtree rendered alone for a given key column gets the same text as it would in place.
 * ChooseStyle picks the form of a string, and String or Literal writes it.
 */
#include "platform/yaml/emitter.h"

#include <algorithm>
#include <cstdio>

#include "platform/yaml/utf8.h"

namespace trelvix::yaml {
namespace {

constexpr int kIndent = 4;
// Longer keys cannot be simple keys for every reader; they get the explicit "? " form.
constexpr size_t kMaxSimpleKey = 128;

// Goes to the next multiple of kIndent strictly beyond `column`: 0 gives 4 and 4 gives 8. Column
// 6, where the keys of a mapping in a list item can stand, gives 8 too.
int NextIndent(int column) { return kIndent * ((column + kIndent) / kIndent); }

using Kind = Value::Kind;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // A non-empty mapping or list under a key at `key_indent`, as Mapping writes it there.
  void Nested(const Value& v, int key_indent) {
    if (v.kind == Kind::kMap && !v.entries.empty()) {
      Mapping(v, NextIndent(key_indent), false);
    } else if (v.kind == Kind::kList && !v.items.empty()) {
      Sequence(v, NextIndent(key_indent), false);
    }
  }

  void Top(const Value& v) {
    if (v.kind == Kind::kMap && !v.entries.empty()) {
      Mapping(v, 0, false);
    } else if (v.kind == Kind::kList && !v.items.empty()) {
      Sequence(v, 0, false);
    } else {
      Inline(v, 0, kIndent);
    }
  }

 private:
  void Spaces(int n) { out_.append(static_cast<size_t>(n), ' '); }

  // Entries are in natural key order already; the first may continue the current line
  // (after "- ").
  void Mapping(const Value& map, int indent, bool continue_line) {
    bool first = true;
    for (const Member& m : map.entries) {
      // After "- " the line already stands at `indent`; padding here would push the first key out
      // of line with the others.
      if (!(first && continue_line)) Spaces(indent);
      first = false;
      // The size is in bytes, not characters. At 129 bytes the key moves to its own "? " line, and
      // the colon opens the next line at the same indent.
      if (m.key.size() > kMaxSimpleKey) {
        out_ += "? ";
        String(m.key, ChooseStyle(m.key, true));
        out_.push_back('\n');
        Spaces(indent);
      } else {
        String(m.key, ChooseStyle(m.key, true));
      }
      out_.push_back(':');
      const Value& v = m.value;
      if ((v.kind == Kind::kMap && !v.entries.empty()) ||
          (v.kind == Kind::kList && !v.items.empty())) {
        out_.push_back('\n');
        Nested(v, indent);
      } else if (v.kind == Kind::kBlock) {
        // The block's lines carry their own indentation and are copied verbatim, so they must have
        // been rendered for a key at this `indent`.
        out_.push_back('\n');
        out_ += v.BlockLines();
      } else {
        out_.push_back(' ');
        Inline(v, indent, NextIndent(indent));
      }
    }
  }

  void Sequence(const Value& list, int indent, bool continue_line) {
    bool first = true;
    for (const Value& item : list.items) {
      if (!(first && continue_line)) Spaces(indent);
      first = false;
      out_ += "- ";
      // The dash and its space take two columns: in a list at column 4, the keys of a mapping item
      // line up at 6.
      const int inner = indent + 2;
      if (item.kind == Kind::kMap && !item.entries.empty()) {
        Mapping(item, inner, true);
      } else if (item.kind == Kind::kList && !item.items.empty()) {
        Sequence(item, inner, true);
      } else {
        Inline(item, indent, inner);
      }
    }
  }

  // A value that ends its line: a scalar, an empty collection, or a literal block whose
  // lines stand at `block_indent`.
  void Inline(const Value& v, int parent_indent, int block_indent) {
    switch (v.kind) {
      case Kind::kMap:
        out_ += "{}";
        break;
      case Kind::kList:
        out_ += "[]";
        break;
      case Kind::kString: {
        const ScalarStyle style = ChooseStyle(v.text, false);
        if (style == ScalarStyle::kLiteral) {
          Literal(v.text, parent_indent, block_indent);
          // Literal has ended its last line itself; the shared line feed below would add a blank
          // one.
          return;
        }
        String(v.text, style);
        break;
      }
      case Kind::kBool:
        out_ += v.boolean ? "true" : "false";
        break;
      case Kind::kNumber:
        AppendFloat(out_, v.number);
        break;
      case Kind::kNull:
        out_ += "null";
        break;
      case Kind::kBlock:  // only meaningful as a mapping's value, where Mapping writes it
        out_.push_back('\n');
        out_ += v.BlockLines();
        return;
    }
    out_.push_back('\n');
  }

  void String(const std::string& s, ScalarStyle style) {
    switch (style) {
      case ScalarStyle::kPlain:
        out_ += s;
        break;
      case ScalarStyle::kSingleQuoted:
        out_.push_back('\'');
        for (char c : s) {
          // Doubling is the only escape this style has: 'quoted' becomes '''quoted'''.
          if (c == '\'') out_.push_back('\'');
          out_.push_back(c);
        }
        out_.push_back('\'');
        break;
      case ScalarStyle::kDoubleQuoted:
      case ScalarStyle::kLiteral:  // only reached for keys, which cannot be blocks
        AppendDoubleQuoted(out_, s);
        break;
    }
  }

  // A literal block: header on the current line, lines at `content_indent`.
  void Literal(const std::string& s, int parent_indent, int content_indent) {
    out_.push_back('|');
    // A reader takes the indentation from the first non-blank line, which a leading space or blank
    // line would distort, so the header states it relative to the parent. For " x" under a key at
    // column 0 the digit is 4; the difference is at most 4, so one digit is enough. front() and
    // back() need a non-empty string.
    if (s.front() == ' ' || s.front() == '\n') {
      out_.push_back(static_cast<char>('0' + (content_indent - std::max(parent_indent, 0))));
    }
    // The mark tells a reader how to treat final line feeds: "a" gets "-", "a\n" gets none,
    // "a\n\n" gets "+". A lone "\n" also needs "+", or it would read back as nothing.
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
      // npos + 1 wraps to 0, so without this break a text lacking a final line feed would be
      // written again from its start.
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }

  std::string& out_;
};

}  // namespace

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // NextCodePoint advances `i`, which is why the loop header has no increment.
  for (size_t i = 0; i < s.size();) {
    const char32_t c = NextCodePoint(s, i);
    switch (c) {
      case 0x00:
        out += "\\0";
        continue;
      case 0x07:
        out += "\\a";
        continue;
      case 0x08:
        out += "\\b";
        continue;
      case 0x09:
        out += "\\t";
        continue;
      case 0x0A:
        out += "\\n";
        continue;
      case 0x0B:
        out += "\\v";
        continue;
      case 0x0C:
        out += "\\f";
        continue;
      case 0x0D:
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 0x85:
        out += "\\N";
        continue;
      case 0x2028:
        out += "\\L";
        continue;
      case 0x2029:
        out += "\\P";
        continue;
      default:
        break;
    }
    if (IsPrintable(c)) {
      AppendUtf8(out, c);
      continue;
    }
    char buf[16];
    // Uses the narrowest escape that holds the code point: 0x01 becomes \x01. The widest form, \U
    // with eight digits, takes 11 bytes with its terminator and fits `buf`.
    if (c <= 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
    } else if (c <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(c));
    }
    out += buf;
  }
  out.push_back('"');
}

void EmitTo(std::string& out, const Value& value) {
  Writer w(out);
  w.Top(value);
}

std::string Emit(const Value& value) {
  std::string out;
  EmitTo(out, value);
  return out;
}

std::string EmitNested(const Value& value, int key_indent) {
  std::string out;
  EmitNestedTo(out, value, key_indent);
  return out;
}

void EmitNestedTo(std::string& out, const Value& value, int key_indent) {
  Writer w(out);
  w.Nested(value, key_indent);
}

std::string Emit(const nlohmann::json& value) { return Emit(FromNlohmann(value)); }

}  // namespace trelvix::yaml
