// JSON text straight into the emitter's generic value, with the same JSON reader as the
// typed decoders, so a document and its generic form read every text alike.

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/json/reader.h"
#include "platform/yaml/value.h"

namespace trelvix::yaml {
namespace {

Result<double> NumberOf(std::string_view text) {
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero, as decoders do; too large has no float value.
    const std::string copy(text);
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return Failf("json: number {} is out of range", text);
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return Failf("json: invalid number {}", text);
  }
  // An integer literal reads as an integer first, so "-0" is plain zero.
  if (d == 0 && text.find_first_of(".eE") == std::string_view::npos) d = 0;
  return d;
}

Result<Value> ParseValue(json::Reader& r) {
  switch (r.Peek()) {
    case '{': {
      if (auto st = r.BeginObject(); !st) return std::unexpected(st.error());
      std::vector<Member> entries;
      for (;;) {
        std::string key;
        Result<bool> more = r.NextMember(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        Result<Value> v = ParseValue(r);
        if (!v) return v;
        entries.push_back(Member{std::move(key), std::move(*v)});
      }
      return Value::Map(std::move(entries));
    }
    case '[': {
      if (auto st = r.BeginArray(); !st) return std::unexpected(st.error());
      std::vector<Value> items;
      for (;;) {
        Result<bool> more = r.NextElement();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        Result<Value> v = ParseValue(r);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return Value::List(std::move(items));
    }
    case '"': {
      std::string s;
      if (auto st = r.ReadString(s); !st) return std::unexpected(st.error());
      return Value::String(std::move(s));
    }
    case 't':
      if (auto st = r.ReadLiteral("true"); !st) return std::unexpected(st.error());
      return Value::Bool(true);
    case 'f':
      if (auto st = r.ReadLiteral("false"); !st) return std::unexpected(st.error());
      return Value::Bool(false);
    case 'n':
      if (auto st = r.ReadLiteral("null"); !st) return std::unexpected(st.error());
      return Value();
    default: {
      Result<std::string_view> text = r.ReadNumber();
      if (!text) return std::unexpected(text.error());
      Result<double> d = NumberOf(*text);
      if (!d) return std::unexpected(d.error());
      return Value::Number(*d);
    }
  }
}

}  // namespace

Result<Value> ParseJSON(std::string_view text) {
  json::Reader r(text);
  Result<Value> v = ParseValue(r);
  if (!v) return v;
  if (!r.AtEnd()) return std::unexpected(r.SyntaxError("after top-level value"));
  return v;
}

}  // namespace trelvix::yaml
