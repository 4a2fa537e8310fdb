#pragma once

// Key handling shared by the store and the format writers: lower-casing, splitting at the
// delimiter, nested lookup and flattening of settings trees.

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace trelvix::config::internal {

std::string Lower(std::string_view s);
std::vector<std::string> SplitKey(std::string_view key, std::string_view delim);

// The value at the key's words in `node`: at each level the longest run of words that is an
// entry of that level is tried first ("log-file-path": "log-file-path", then "log-file" and
// "path", then "log" and "file-path", ...). nullptr when absent.
const nlohmann::json* SearchPath(const nlohmann::json& node, const std::vector<std::string>& words,
                                 std::string_view delim);

// The words of a key as the settings tree nests it: split at the delimiter, except where a
// word would be empty ("-a" stays one word, "a--b" is "a-" and "b"), which no format could
// name as a table.
std::vector<std::string> NestingWords(std::string_view key, std::string_view delim);

// Leaf entries of an object, keyed by their path joined by the delimiter (an empty key on
// the way is an empty word: {"": {"a": 1}} is "-a"). Empty objects and non-object values
// are leaves.
void Flatten(const nlohmann::json& node, std::string_view delim,
             std::map<std::string, nlohmann::json>& out);

// Puts value at the path, creating objects on the way; a value that is not an object on the
// way is replaced by one. False only when root is not an object.
bool InsertPath(nlohmann::json& root, const std::vector<std::string>& words,
                const nlohmann::json& value);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD (utf8::Valid).
std::string ValidUtf8(std::string_view s);

// A copy with every object key and text made valid UTF-8; keys that become equal collapse
// into one entry, the later winning.
nlohmann::json ValidUtf8Tree(const nlohmann::json& v);

// A copy with every object key lower-cased; objects whose keys collide are merged, the later
// entry winning for plain values.
nlohmann::json LowerKeys(const nlohmann::json& v);

}  // namespace trelvix::config::internal
