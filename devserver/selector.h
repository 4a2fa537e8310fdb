#pragma once

// Label and field selectors of list and watch requests.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

struct Requirement {
  enum class Op { kEquals, kNotEquals, kIn, kNotIn, kExists, kDoesNotExist };
  std::string key;
  Op op = Op::kEquals;
  std::vector<std::string> values;
};

// "a=b,c!=d,e in (f,g),h notin (i),j,!k". An empty text selects everything.
class LabelSelector {
 public:
  static Result<LabelSelector> Parse(std::string_view text);
  bool Matches(const nlohmann::json& labels) const;
  bool Empty() const { return requirements_.empty(); }

 private:
  std::vector<Requirement> requirements_;
};

// "metadata.name=x,metadata.namespace!=y": equality forms on the fields that every
// custom resource supports.
class FieldSelector {
 public:
  // ParseSyntax, then Supported.
  static Result<FieldSelector> Parse(std::string_view text);
  // The form alone: a real server reads it with the request's options, and checks the
  // fields it names only once those options are found valid.
  static Result<FieldSelector> ParseSyntax(std::string_view text);
  Status Supported() const;
  bool Matches(const nlohmann::json& object) const;
  bool Empty() const { return requirements_.empty(); }

 private:
  std::vector<Requirement> requirements_;
};

}  // namespace trelvix::devserver
