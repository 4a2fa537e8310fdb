#include "platform/yaml/value.h"

#include <algorithm>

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

void SortEntries(std::vector<Member>& entries) {
  if (entries.size() < 2) return;
  // Keys that are equal in natural order but differ in bytes ("01" and "1" are not: the
  // shorter run comes first) fall back to byte order, so the result never depends on the
  // input order. Stable, so the last of byte-equal keys is the last of its run.
  std::stable_sort(entries.begin(), entries.end(), [](const Member& a, const Member& b) {
    if (NaturalLess(a.key, b.key)) return true;
    if (NaturalLess(b.key, a.key)) return false;
    return a.key < b.key;
  });
  auto out = entries.begin();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (std::next(it) != entries.end() && std::next(it)->key == it->key) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  entries.erase(out, entries.end());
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
