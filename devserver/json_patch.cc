#include "devserver/json_patch.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace trelvix::devserver {
namespace {

using nlohmann::json;

// The reference tokens of a JSON pointer, unescaped; nullopt when it is not one.
std::optional<std::vector<std::string>> Tokens(const std::string& pointer) {
  std::vector<std::string> out;
  if (pointer.empty()) return out;
  if (pointer[0] != '/') return std::nullopt;
  for (size_t i = 1;; ++i) {
    std::string token;
    for (; i < pointer.size() && pointer[i] != '/'; ++i) {
      if (pointer[i] != '~') {
        token += pointer[i];
      } else if (i + 1 < pointer.size() && (pointer[i + 1] == '0' || pointer[i + 1] == '1')) {
        token += pointer[++i] == '0' ? '~' : '/';
      } else {
        return std::nullopt;
      }
    }
    out.push_back(std::move(token));
    if (i >= pointer.size()) return out;
  }
}

// An array index token: digits without a leading zero.
std::optional<size_t> Index(const std::string& token) {
  if (token.empty() || token.size() > 18 || (token.size() > 1 && token[0] == '0'))
    return std::nullopt;
  size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + size_t(c - '0');
  }
  return n;
}

// The value the first `count` tokens lead to, or nullptr.
json* Resolve(json& doc, const std::vector<std::string>& tokens, size_t count) {
  json* at = &doc;
  for (size_t i = 0; i < count; ++i) {
    const std::string& t = tokens[i];
    if (at->is_object()) {
      auto it = at->find(t);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      auto n = Index(t);
      if (!n || *n >= at->size()) return nullptr;
      at = &(*at)[*n];
    } else {
      return nullptr;
    }
  }
  return at;
}

class Applier {
 public:
  explicit Applier(json& doc) : doc_(doc) {}

  Status One(size_t number, const json& op) {
    if (!op.is_object()) return Failf("operation {} is not an object", number);
    auto name = op.find("op");
    if (name == op.end() || !name->is_string())
      return Failf("operation {} has no \"op\" string", number);
    const std::string kind = name->get<std::string>();
    static const std::vector<std::string> kKinds = {"add",  "remove", "replace",
                                                    "move", "copy",   "test"};
    if (std::find(kKinds.begin(), kKinds.end(), kind) == kKinds.end())
      return Failf("operation {}: unknown op {:?}", number, kind);
    auto path = op.find("path");
    if (path == op.end() || !path->is_string())
      return Failf("operation {} ({}) has no \"path\" string", number, kind);
    where_ = fmt::format("operation {} ({} {:?})", number, kind, path->get<std::string>());
    auto to = Tokens(path->get<std::string>());
    if (!to) return Failf("{}: the path is not a JSON pointer", where_);

    const json* value = nullptr;
    if (kind == "add" || kind == "replace" || kind == "test") {
      auto v = op.find("value");
      if (v == op.end()) return Failf("{}: \"value\" is missing", where_);
      value = &*v;
    }
    std::optional<std::vector<std::string>> from;
    std::string from_text;
    if (kind == "move" || kind == "copy") {
      auto f = op.find("from");
      if (f == op.end() || !f->is_string()) return Failf("{}: \"from\" is missing", where_);
      from_text = f->get<std::string>();
      from = Tokens(from_text);
      if (!from) return Failf("{}: \"from\" {:?} is not a JSON pointer", where_, from_text);
    }

    if (kind == "add") return Add(*to, *value);
    if (kind == "remove") {
      auto removed = Remove(*to);
      if (!removed) return std::unexpected(removed.error());
      return {};
    }
    if (kind == "replace") {
      json* at = Resolve(doc_, *to, to->size());
      if (at == nullptr) return Failf("{}: there is no value at the path", where_);
      *at = *value;
      return {};
    }
    if (kind == "test") {
      json* at = Resolve(doc_, *to, to->size());
      if (at == nullptr) return Failf("{}: there is no value at the path", where_);
      if (*at != *value) return Failf("{}: the value at the path is not {}", where_, value->dump());
      return {};
    }
    json* source = Resolve(doc_, *from, from->size());
    if (source == nullptr) return Failf("{}: there is no value at {:?}", where_, from_text);
    if (kind == "copy") return Add(*to, json(*source));
    if (to->size() > from->size() && std::equal(from->begin(), from->end(), to->begin()))
      return Failf("{}: a value cannot be moved into itself", where_);
    auto moved = Remove(*from);
    if (!moved) return std::unexpected(moved.error());
    return Add(*to, std::move(*moved));
  }

 private:
  Status Add(const std::vector<std::string>& to, json value) {
    if (to.empty()) {
      doc_ = std::move(value);
      return {};
    }
    json* parent = Resolve(doc_, to, to.size() - 1);
    if (parent == nullptr || !(parent->is_object() || parent->is_array()))
      return Failf("{}: there is no object or list to add to", where_);
    const std::string& last = to.back();
    if (parent->is_object()) {
      (*parent)[last] = std::move(value);
      return {};
    }
    if (last == "-") {
      parent->push_back(std::move(value));
      return {};
    }
    auto n = Index(last);
    if (!n || *n > parent->size())
      return Failf("{}: {:?} is not an index of the list ({} items)", where_, last, parent->size());
    parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(*n), std::move(value));
    return {};
  }

  Result<json> Remove(const std::vector<std::string>& at) {
    if (at.empty()) return Failf("{}: the whole object cannot be removed", where_);
    json* parent = Resolve(doc_, at, at.size() - 1);
    json* target = Resolve(doc_, at, at.size());
    if (parent == nullptr || target == nullptr)
      return Failf("{}: there is no value at the path", where_);
    json removed = std::move(*target);
    if (parent->is_object()) {
      parent->erase(at.back());
    } else {
      parent->erase(*Index(at.back()));
    }
    return removed;
  }

  json& doc_;
  std::string where_;
};

}  // namespace

Status ApplyJsonPatch(json& doc, const json& patch) {
  if (!patch.is_array()) return Fail("a JSON patch must be a JSON array");
  Applier applier(doc);
  for (size_t i = 0; i < patch.size(); ++i) {
    if (auto ok = applier.One(i + 1, patch[i]); !ok) return ok;
  }
  return {};
}

}  // namespace trelvix::devserver
