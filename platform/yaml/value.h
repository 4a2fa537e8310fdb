#pragma once

// The generic value the emitter writes: null, boolean, number (a 64-bit float, as every
// number of a document is), string, mapping or list. Lighter than a general JSON value:
// a mapping is a vector of entries kept in natural key order, so it is sorted once, when
// it is made, and written in a single pass.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace trelvix::yaml {

struct Member;

struct Value {
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kMap, kList, kBlock };

  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;             // kString
  std::vector<Member> entries;  // kMap: natural key order, unique keys (see SortEntries)
  std::vector<Value> items;     // kList
  // kBlock: the lines, as EmitNested wrote them. Copies of the value share them, so a part
  // that many documents show is held once however many documents hold it.
  std::shared_ptr<const std::string> lines;

  static Value Bool(bool b);
  static Value Number(double d);
  static Value String(std::string s);
  // A mapping of `entries` in any order; SortEntries puts them in order.
  static Value Map(std::vector<Member> entries);
  static Value List(std::vector<Value> items);
  // Lines written already by EmitNested, standing as the value of a mapping entry at the
  // same depth: a part that several documents share is written once.
  static Value Block(std::string lines);

  // The lines of a kBlock, empty for any other kind.
  std::string_view BlockLines() const {
    return lines ? std::string_view(*lines) : std::string_view();
  }
};

struct Member {
  std::string key;
  Value value;
};

// Puts mapping entries in natural key order; of entries with the same key the one that
// came last stays, as a JSON decoder keeps the last of duplicate keys.
void SortEntries(std::vector<Member>& entries);

// The generic value of a JSON document, as a JSON decoder into generic values reads it:
// invalid UTF-8 and unpaired surrogate escapes become U+FFFD, numbers become 64-bit
// floats. A syntax error, trailing text or a number out of the float range fails.
Result<Value> ParseJSON(std::string_view text);

// The same value from an nlohmann value (binary and discarded values give null).
Value FromNlohmann(const nlohmann::json& v);

}  // namespace trelvix::yaml
