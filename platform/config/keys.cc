/*
 * Finds, inserts and rewrites values in JSON settings trees addressed by delimited keys. A key is
 * split into words, and those words are matched against or turned into nested objects; whole trees
 * are flattened, lower-cased or made valid UTF-8 by recursion. No state is kept between calls, and
 * of the trees passed in only the root given to InsertPath is changed. Lookup compares names
 * exactly, so a key is found only where its case matches the tree's.
 */
#include "platform/config/keys.h"

#include <cctype>

#include "platform/base/nlohmann_json.h"
#include "platform/base/utf8.h"

namespace trelvix::config::internal {

using nlohmann::json;

std::string Lower(std::string_view s) {
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes from 0x80 up have where char is signed.
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string> SplitKey(std::string_view key, std::string_view delim) {
  std::vector<std::string> words;
  if (delim.empty()) {
    words.emplace_back(key);
    return words;
  }
  // The text after the last delimiter is added even when empty, so the result has at least one
  // word: "" gives one empty word and "a-" gives "a" and "".
  size_t start = 0;
  while (true) {
    size_t pos = key.find(delim, start);
    if (pos == std::string_view::npos) {
      words.emplace_back(key.substr(start));
      return words;
    }
    words.emplace_back(key.substr(start, pos - start));
    start = pos + delim.size();
  }
}

namespace {

const json* Search(const json& node, const std::vector<std::string>& words, size_t from,
                   std::string_view delim) {
  if (!node.is_object()) return nullptr;
  // A match whose subtree lacks the remaining words does not end the search. For a, b, c in
  // {"a-b": {"x": 1}, "a": {"b-c": 2}}, "a-b" is entered and has no "c", then "a" is entered and
  // "b-c" yields 2.
  for (size_t end = words.size(); end > from; end--) {
    std::string candidate = words[from];
    for (size_t i = from + 1; i < end; i++) candidate.append(delim).append(words[i]);
    auto it = node.find(candidate);
    if (it == node.end()) continue;
    if (end == words.size()) return &*it;
    if (const json* found = Search(*it, words, end, delim)) return found;
  }
  return nullptr;
}

// Objects under colliding keys are combined rather than overwritten: {"A": {"X": 1}, "a": {"Y":
// 2}} becomes {"a": {"x": 1, "y": 2}}. Nested keys are lowered before the merge so that they
// collide too.
void MergeInto(json& dst, const json& src) {
  for (auto it = src.begin(); it != src.end(); ++it) {
    json value = LowerKeys(it.value());
    std::string key = Lower(it.key());
    auto existing = dst.find(key);
    if (existing != dst.end() && existing->is_object() && value.is_object()) {
      MergeInto(*existing, value);
    } else {
      dst[key] = std::move(value);
    }
  }
}

}  // namespace

const json* SearchPath(const json& node, const std::vector<std::string>& words,
                       std::string_view delim) {
  if (words.empty()) return nullptr;
  return Search(node, words, 0, delim);
}

std::vector<std::string> NestingWords(std::string_view key, std::string_view delim) {
  std::vector<std::string> out;
  for (std::string& w : SplitKey(key, delim)) {
    // An empty word, or the word after a still empty one, is glued to the previous entry with its
    // delimiter. "a--b" splits into "a", "", "b"; the empty word turns "a" into "a-", and "b" then
    // starts a new entry.
    if (!out.empty() && (out.back().empty() || w.empty())) {
      out.back().append(delim).append(w);
    } else {
      out.push_back(std::move(w));
    }
  }
  return out;
}

namespace {

void FlattenInto(const json& node, const std::string* prefix, std::string_view delim,
                 std::map<std::string, json>& out) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    // A null prefix marks the top level. An empty string could not, because it is a real path
    // below an empty key and still needs the delimiter after it.
    std::string key = prefix ? *prefix + std::string(delim) + it.key() : it.key();
    if (it->is_object() && !it->empty()) {
      FlattenInto(*it, &key, delim, out);
    } else {
      out[key] = *it;
    }
  }
}

}  // namespace

void Flatten(const json& node, std::string_view delim, std::map<std::string, json>& out) {
  FlattenInto(node, nullptr, delim, out);
}

bool InsertPath(json& root, const std::vector<std::string>& words, const json& value) {
  if (!root.is_object()) return false;
  json* node = &root;
  // The words must not be empty, since the last one is taken with back(). A missing entry is
  // created as null by operator[], so the object check below covers both absent entries and plain
  // values.
  for (size_t i = 0; i + 1 < words.size(); i++) {
    json& child = (*node)[words[i]];
    if (!child.is_object()) child = json::object();
    node = &child;
  }
  (*node)[words.back()] = value;
  return true;
}

std::string ValidUtf8(std::string_view s) { return utf8::Valid(s); }

json ValidUtf8Tree(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[ValidUtf8(it.key())] = ValidUtf8Tree(*it);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(ValidUtf8Tree(e));
    return out;
  }
  if (v.is_string()) return ValidUtf8(v.get_ref<const std::string&>());
  return v;
}

json LowerKeys(const json& v) {
  if (v.is_object()) {
    json out = json::object();
    MergeInto(out, v);
    return out;
  }
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(LowerKeys(e));
    return out;
  }
  return v;
}

}  // namespace trelvix::config::internal
