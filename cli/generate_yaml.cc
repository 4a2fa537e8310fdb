/*
 * Builds a YAML node tree from the store's settings, attaches usage comments to its keys and
 * prints it. WriteYamlTemplate drives the order: YamlDocument converts the JSON, YamlFindKeyNodes
 * returns pointers to the key nodes, the comments are set through those pointers, and only then
 * does EncodeYaml turn the tree into text. Whether a text needs quotes is decided when its node is
 * made, so the emitter just follows the flag.
 */
#include "cli/generate_yaml.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include "cli/generate.h"
#include "cli/generate_text.h"

namespace trelvix::cli {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters for bytes above 0x7F: std::tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Plain only when no YAML 1.1 or 1.2 reader could take the text for another type or for
// structure: a letter, "_" or "/" first, then letters, digits and _ . / @ - or an inner ":".
bool NeedsQuotes(std::string_view s) {
  // An empty plain scalar would read back as null.
  if (s.empty()) return true;
  char f = s.front();
  // This also quotes texts that merely start like a number or a symbol, such as 5m0s and :8081.
  if (!((f >= 'a' && f <= 'z') || (f >= 'A' && f <= 'Z') || f == '_' || f == '/')) return true;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '/' || c == '@' || c == '-' || c == ':';
    if (!ok) return true;
  }
  // "a:" would read as a key with an empty value. An inner colon is fine, since the loop has ruled
  // out a blank after it.
  if (s.back() == ':') return true;
  static constexpr std::string_view kWords[] = {"y",   "n",    "yes",   "no",  "on",
                                                "off", "true", "false", "null"};
  const std::string lower = Lower(s);
  // Whole words in either case are compared: Yes is quoted, yesterday stays plain.
  for (std::string_view w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  // Iterating as unsigned char keeps UTF-8 bytes out of the control range, so they are copied as
  // they are.
  for (unsigned char c : s) {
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
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string FloatScalar(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  // Keep it a float for readers that take "2" or "1e+21" for something else.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  if (size_t e = s.find('e'); e != std::string::npos && s.find('.') == std::string::npos)
    s.insert(e, ".0");
  return s;
}

YamlNode Scalar(std::string text, bool quoted) {
  YamlNode n;
  n.kind = YamlNode::Kind::kScalar;
  n.value = std::move(text);
  n.quoted = quoted;
  return n;
}

YamlNode FromJson(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      YamlNode m;
      m.kind = YamlNode::Kind::kMapping;
      for (auto it = v.begin(); it != v.end(); ++it) {  // nlohmann keeps keys sorted
        // Children of a mapping alternate between key and value, keys at even positions. Emit and
        // YamlFindKeyNodes both depend on this.
        m.children.push_back(Scalar(it.key(), NeedsQuotes(it.key())));
        m.children.push_back(FromJson(it.value()));
      }
      return m;
    }
    case nlohmann::json::value_t::array: {
      YamlNode s;
      s.kind = YamlNode::Kind::kSequence;
      for (const auto& e : v) s.children.push_back(FromJson(e));
      return s;
    }
    case nlohmann::json::value_t::string: {
      const std::string& t = v.get_ref<const std::string&>();
      return Scalar(t, NeedsQuotes(t));
    }
    case nlohmann::json::value_t::number_float:
      return Scalar(FloatScalar(v.get<double>()), false);
    case nlohmann::json::value_t::null:
      return Scalar("null", false);
    default:
      // Booleans and integers stay unquoted to keep their type, whereas a text "true" was quoted
      // in the string case above.
      return Scalar(GoText(v), false);
  }
}

std::string ScalarText(const YamlNode& n) { return n.quoted ? DoubleQuoted(n.value) : n.value; }

// Empty maps and lists count as inline because their block form would print nothing, and the key
// would read back as null.
bool IsInline(const YamlNode& n) { return n.kind == YamlNode::Kind::kScalar || n.children.empty(); }

std::string InlineText(const YamlNode& n) {
  if (n.kind == YamlNode::Kind::kMapping) return "{}";
  if (n.kind == YamlNode::Kind::kSequence) return "[]";
  return ScalarText(n);
}

void Emit(const YamlNode& n, int indent, std::string& out);

void EmitHeadComment(const std::string& comment, const std::string& pad, std::string& out) {
  if (comment.empty()) return;
  std::vector<std::string> lines;
  // A comment of "\n# Run in noop." splits into an empty line and the text. Only the text is
  // padded, so the empty line carries no blanks.
  std::stringstream ss(comment);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  if (comment == "\n") lines = {""};
  for (const std::string& l : lines) out += l.empty() ? "\n" : pad + l + "\n";
}

void Emit(const YamlNode& n, int indent, std::string& out) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  if (IsInline(n)) {
    out += pad + InlineText(n) + "\n";
    return;
  }
  if (n.kind == YamlNode::Kind::kMapping) {
    // Steps over key and value pairs; only the key's head comment is printed.
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const YamlNode& k = n.children[i];
      const YamlNode& v = n.children[i + 1];
      EmitHeadComment(k.head_comment, pad, out);
      out += pad + ScalarText(k) + ":";
      if (IsInline(v)) {
        out += " " + InlineText(v) + "\n";
      } else {
        out += "\n";
        // A block value starts on its own line, four blanks deeper than its key.
        Emit(v, indent + 4, out);
      }
    }
    return;
  }
  if (n.kind == YamlNode::Kind::kSequence) {
    for (const YamlNode& e : n.children) {
      if (IsInline(e)) {
        out += pad + "- " + InlineText(e) + "\n";
      } else {
        // A nested block goes below its dash, so its lines need no special first-line indent.
        out += pad + "-\n";
        Emit(e, indent + 4, out);
      }
    }
    return;
  }
  for (const YamlNode& c : n.children) Emit(c, indent, out);  // document
}

}  // namespace

YamlNode YamlDocument(const nlohmann::json& settings) {
  YamlNode doc;
  doc.kind = YamlNode::Kind::kDocument;
  doc.children.push_back(FromJson(settings));
  return doc;
}

// Collects keys in document order, each parent before its members. The returned pointers refer to
// nodes inside the given tree, so they hold only while that tree lives and its child lists are not
// changed.
std::vector<KeyNode> YamlFindKeyNodes(YamlNode& node, std::string_view prefix,
                                      std::string_view delimiter) {
  std::vector<KeyNode> out;
  for (size_t i = 0; i < node.children.size(); i++) {
    YamlNode& child = node.children[i];
    if (node.kind == YamlNode::Kind::kDocument) {
      // A document contributes the keys of its first child, and only if that is a mapping.
      if (i == 0 && child.kind == YamlNode::Kind::kMapping) {
        auto sub = YamlFindKeyNodes(child, prefix, delimiter);
        out.insert(out.end(), sub.begin(), sub.end());
      }
      continue;
    }
    if (node.kind != YamlNode::Kind::kMapping) continue;
    if (i % 2 == 0) {
      if (child.kind == YamlNode::Kind::kScalar)
        out.push_back({&child, std::string(prefix) + child.value});
    } else if (child.kind == YamlNode::Kind::kMapping) {
      // The key sits just before its value. With prefix "a.", key b and delimiter ".", the members
      // of b get the prefix "a.b.".
      std::string p = std::string(prefix) + node.children[i - 1].value + std::string(delimiter);
      auto sub = YamlFindKeyNodes(child, p, delimiter);
      out.insert(out.end(), sub.begin(), sub.end());
    }
  }
  return out;
}

std::string EncodeYaml(const YamlNode& doc) {
  std::string out;
  Emit(doc, 0, out);
  return out;
}

Status WriteYamlTemplate(const GenSource& src, std::ostream& out) {
  Printer p(out);
  p.Print(Comment(src.root.Name() + " configuration file"));
  p.Print("\n\n");
  p.Print(Comment(src.root.long_text));
  // One line break is enough, since the first key's head comment starts with another.
  p.Print("\n");

  nlohmann::json settings = src.store.AllSettings();
  if (settings.is_object()) settings.erase("config");
  YamlNode doc = YamlDocument(settings);

  std::map<std::string, std::string> usage;
  // Unlike RootOption, this considers persistent options alone. Their usage is wrapped without
  // regard to the later indent.
  for (const command::Flag* f : src.root.PersistentFlags().All()) {
    if (f->name != "config") usage[f->name] = Comment(f->usage);
  }
  for (KeyNode& kn : YamlFindKeyNodes(doc, "", src.delimiter)) {
    auto it = usage.find(kn.key);
    // The leading break separates the entry from the one before; a key without an option gets just
    // that empty line. The assignment changes doc itself, so it must happen before doc is encoded.
    kn.node->head_comment = "\n" + (it != usage.end() ? it->second : "");
  }

  // Lines of blanks only become bare line breaks; a last line without one is left out.
  std::istringstream lines(EncodeYaml(doc));
  for (std::string line; std::getline(lines, line);) {
    // getline reaches the end of the input only on a line that lacks its break, so lines that end
    // properly are all printed.
    if (lines.eof()) break;
    bool blank = line.find_first_not_of(" \t\r\f\v") == std::string::npos;
    p.Print(blank ? "\n" : line + "\n");
  }
  return {};
}

}  // namespace trelvix::cli
