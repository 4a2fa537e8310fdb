#pragma once

// A small YAML node tree with head comments, built from a settings tree and written in
// block style with four-blank indentation; the YAML template is made of it.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::cli {

struct YamlNode {
  enum class Kind { kDocument, kMapping, kSequence, kScalar };
  Kind kind = Kind::kScalar;
  std::string value;    // scalar text
  bool quoted = false;  // scalar written double-quoted (a text that would read as another type)
  std::string head_comment;  // lines written before the node (keys only); "\n" gives an empty line
  std::vector<YamlNode> children;  // document: its content; mapping: key, value, key, value, ...
};

// The document of a settings tree; keys of every map in ascending byte order.
YamlNode YamlDocument(const nlohmann::json& settings);

// A key node of the tree and its full key path (the keys from the top joined by the
// delimiter).
struct KeyNode {
  YamlNode* node;
  std::string key;
};

// The key nodes below `node`: the document's content mapping is walked with the same
// prefix, every key of a mapping is collected with prefix + key, and a mapping that is the
// value of a key is walked with prefix + key + delimiter. Lists are not entered.
std::vector<KeyNode> YamlFindKeyNodes(YamlNode& node, std::string_view prefix,
                                      std::string_view delimiter);

// The tree as YAML text, each head comment on the lines before its key, indented like it.
std::string EncodeYaml(const YamlNode& doc);

}  // namespace trelvix::cli
