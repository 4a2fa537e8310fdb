#include "platform/yaml/value.h"

#include <algorithm>

#include "platform/base/nlohmann_json.h"
#include "platform/yaml/emitter.h"

namespace trelvix::yaml {

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}

Value Value::Number(double d) {
  Value v;
  v.kind = Kind::kNumber;
  v.number = d;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::kString;
  v.text = std::move(s);
  return v;
}

Value Value::Map(std::vector<Member> entries) {
  Value v;
  v.kind = Kind::kMap;
  v.entries = std::move(entries);
  SortEntries(v.entries);
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind = Kind::kList;
  v.items = std::move(items);
  return v;
}

Value Value::Block(std::string lines) {
  Value v;
  v.kind = Kind::kBlock;
  v.lines = std::make_shared<const std::string>(std::move(lines));
  return v;
}

void SortEntries(std::vector<Member>& entries) {
  if (entries.size() < 2) return;
  auto before = [](const std::string& ka, const std::string& kb) {
    const int c = NaturalCompare(ka, kb);
    return c != 0 ? c < 0 : ka < kb;
  };
  bool in_order = true;
  for (size_t i = 1; in_order && i < entries.size(); ++i) {
    in_order = before(entries[i - 1].key, entries[i].key);
  }
  if (in_order) return;
  // Sorted by position, so the entries themselves move once. Keys of the same code points
  // but other bytes (invalid UTF-8 reads as U+FFFD) fall back to byte order, so the result
  // never depends on the input order; byte-equal keys stay in input order.
  std::vector<std::uint32_t> order(entries.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const std::string& ka = entries[a].key;
    const std::string& kb = entries[b].key;
    // Natural order first: only texts of the same code points need the bytes compared.
    const int c = NaturalCompare(ka, kb);
    if (c != 0) return c < 0;
    if (ka != kb) return ka < kb;
    return a < b;
  });
  std::vector<Member> sorted;
  sorted.reserve(entries.size());
  for (size_t k = 0; k < order.size(); ++k) {
    // Of byte-equal keys the last one stays.
    if (k + 1 < order.size() && entries[order[k + 1]].key == entries[order[k]].key) continue;
    sorted.push_back(std::move(entries[order[k]]));
  }
  entries = std::move(sorted);
}

Value FromNlohmann(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::object: {
      std::vector<Member> entries;
      entries.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        entries.push_back(Member{it.key(), FromNlohmann(it.value())});
      }
      return Value::Map(std::move(entries));
    }
    case T::array: {
      std::vector<Value> items;
      items.reserve(v.size());
      for (const auto& item : v) items.push_back(FromNlohmann(item));
      return Value::List(std::move(items));
    }
    case T::string:
      return Value::String(v.get_ref<const std::string&>());
    case T::boolean:
      return Value::Bool(v.get<bool>());
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return Value::Number(v.get<double>());
    default:
      return Value();
  }
}

}  // namespace trelvix::yaml
