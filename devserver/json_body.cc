#include "devserver/json_body.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "platform/json/reader.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;

constexpr double kMaxExactInteger = 9007199254740991.0;  // 2^53 - 1

// A real server's decoder takes 10000 levels, but the copies and writers of our JSON values
// recurse: an object that deep overflows a request thread's stack in the sanitizer build.
// 2000 leaves room in every build, and still stores objects deeper than our own decoders
// take, as a real server does.
constexpr int kMaxBodyDepth = 2000;

// Iterative, so that the nesting a real server takes does not take the stack.
class BodyDecoder {
 public:
  explicit BodyDecoder(std::string_view text) : reader_(text, kMaxBodyDepth) {}

  Result<DecodedBody> Decode() {
    DecodedBody out;
    struct Open {
      json* node;
      size_t path_mark;
      size_t next_index;
    };
    std::vector<Open> open;
    std::string path, key;
    json* slot = &out.value;
    while (slot != nullptr) {
      char c = reader_.Peek();
      if (c == '{' || c == '[') {
        if (auto ok = c == '{' ? reader_.BeginObject() : reader_.BeginArray(); !ok)
          return std::unexpected(ok.error());
        *slot = c == '{' ? json::object() : json::array();
        open.push_back({slot, path.size(), 0});
      } else if (auto ok = Scalar(c, *slot); !ok) {
        return std::unexpected(ok.error());
      }
      // The next place a value goes, closing the containers that are done.
      slot = nullptr;
      while (slot == nullptr && !open.empty()) {
        Open& top = open.back();
        path.resize(top.path_mark);
        if (top.node->is_object()) {
          auto more = reader_.NextMember(key);
          if (!more) return std::unexpected(more.error());
          if (*more) {
            if (!path.empty()) path += '.';
            path += key;
            // A later value replaces the earlier one, as in a real server's decoder.
            auto [it, fresh] = top.node->emplace(key, nullptr);
            if (!fresh) out.duplicate_fields.push_back(path);
            slot = &it.value();
          }
        } else {
          auto more = reader_.NextElement();
          if (!more) return std::unexpected(more.error());
          if (*more) {
            path += fmt::format("[{}]", top.next_index++);
            top.node->push_back(nullptr);
            slot = &top.node->back();
          }
        }
        if (slot == nullptr) open.pop_back();
      }
    }
    if (!reader_.AtEnd()) return std::unexpected(reader_.SyntaxError("after top-level value"));
    return out;
  }

 private:
  Status Scalar(char c, json& out) {
    switch (c) {
      case '"': {
        std::string s;
        if (auto ok = reader_.ReadString(s); !ok) return ok;
        out = std::move(s);
        return {};
      }
      case 't':
        out = true;
        return reader_.ReadLiteral("true");
      case 'f':
        out = false;
        return reader_.ReadLiteral("false");
      case 'n':
        out = nullptr;
        return reader_.ReadLiteral("null");
      default: {
        if (c != '-' && (c < '0' || c > '9'))
          return std::unexpected(reader_.SyntaxError("looking for beginning of value"));
        auto text = reader_.ReadNumber();
        if (!text) return std::unexpected(text.error());
        return Number(*text, out);
      }
    }
  }

  static Status Number(std::string_view text, json& out) {
    const char* end = text.data() + text.size();
    int64_t i = 0;
    if (auto [p, ec] = std::from_chars(text.data(), end, i); ec == std::errc() && p == end) {
      out = i;
      return {};
    }
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), end, d);
    if (ec == std::errc::result_out_of_range) {
      // Below the smallest double the value is 0 (or a subnormal), above the largest an error.
      d = std::strtod(std::string(text).c_str(), nullptr);
      if (std::isinf(d)) return Failf("the number {} does not fit a double", text);
    } else if (ec != std::errc() || p != end) {
      return Failf("invalid number {}", text);
    }
    out = d;
    return {};
  }

  trelvix::json::Reader reader_;
};

}  // namespace

Result<DecodedBody> DecodeJsonBody(std::string_view text) { return BodyDecoder(text).Decode(); }

bool IsIntegerValue(const json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kMaxExactInteger;
}

void ToStoredNumbers(json& value) {
  std::vector<json*> todo = {&value};
  while (!todo.empty()) {
    json& v = *todo.back();
    todo.pop_back();
    if (v.is_structured()) {
      for (auto& item : v) todo.push_back(&item);
    } else if (v.is_number_float()) {
      double d = v.get<double>();
      // [-2^63, 2^63): what an int64 holds.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
          d < 9223372036854775808.0) {
        v = static_cast<int64_t>(d);
      }
    }
  }
}

}  // namespace trelvix::devserver
