#include "devserver/json_patch.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <utility>

#include "devserver/api_status.h"
#include "devserver/go_json.h"
#include "devserver/json_body.h"
#include "platform/base/quote.h"
#include "platform/json/reader.h"

namespace trelvix::devserver {
namespace {

using nlohmann::json;
using JsonReader = ::trelvix::json::Reader;

// Patches work on a "text tree": objects and arrays as they are, every other scalar as the
// JSON text that stands for it, null as null. The library compares scalars by their
// compacted text: the stored object's as the server encodes it, a patch's as the client
// wrote it. Keeping texts through the whole patch keeps that true for values that earlier
// operations put in.
//
// The library reads a null member as no value at all, but a "value": null that an add or
// replace puts in stays a value of its own, one a test without "value" does not match; it
// is the empty text here (the library's raw value is nil). A copy of it is the text "null".

// Nesting the body decoder takes; the router has decoded the body with it already.
constexpr int kMaxDepth = 2000;

// A "value": null put in by this patch (see above).
bool IsNullValue(const json& tree) {
  return tree.is_string() && tree.get_ref<const std::string&>().empty();
}

// The text tree of a stored value.
json ToTree(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [k, x] : v.items()) out[k] = ToTree(x);
      return out;
    }
    case json::value_t::array: {
      json out = json::array();
      for (const auto& x : v) out.push_back(ToTree(x));
      return out;
    }
    case json::value_t::string:
      return GoJsonString(v.get_ref<const std::string&>());
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float:
      return GoJsonFloat(v.get<double>());
    default:
      return nullptr;
  }
}

// The values of a text tree, each scalar read as the body decoder reads it. Adds can nest
// a patch's value below the object's deepest, so the result is held to the body's bound.
Result<json> ToValue(const json& tree, int depth = 1) {
  if ((tree.is_object() || tree.is_array()) && depth > kMaxDepth)
    return Fail(fmt::format("the patched object is nested deeper than {} levels", kMaxDepth));
  if (tree.is_object()) {
    json out = json::object();
    for (const auto& [k, x] : tree.items()) {
      auto v = ToValue(x, depth + 1);
      if (!v) return v;
      out[k] = std::move(*v);
    }
    return out;
  }
  if (tree.is_array()) {
    json out = json::array();
    for (const auto& x : tree) {
      auto v = ToValue(x, depth + 1);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return out;
  }
  if (tree.is_null() || IsNullValue(tree)) return json();
  auto body = DecodeJsonBody(tree.get_ref<const std::string&>());
  if (!body) return std::unexpected(body.error());
  return std::move(body->value);
}

// The kind Go's decoder names in a type error.
std::string_view KindOf(const json& tree) {
  if (tree.is_object()) return "object";
  if (tree.is_array()) return "array";
  const std::string& t = tree.get_ref<const std::string&>();
  if (t[0] == '"') return "string";
  if (t[0] == 't' || t[0] == 'f') return "bool";
  return "number";
}

bool IsStringLeaf(const json& tree) {
  return tree.is_string() && tree.get_ref<const std::string&>()[0] == '"';
}

std::string LeafString(const json& tree) {
  std::string out;
  JsonReader r(tree.get_ref<const std::string&>());
  (void)r.ReadString(out);  // a text the reader produced
  return out;
}

// Reads a patch's text into a text tree, with the strict decoder's findings.
class TreeReader {
 public:
  TreeReader(std::string_view text, bool strict) : r_(text, kMaxDepth), strict_(strict) {}

  std::vector<std::string> strict_errors;
  std::string type_error;  // the first; "" for none

  Status Node(json& out, bool check) {
    char c = r_.Peek();
    if (c == '{') {
      if (auto ok = r_.BeginObject(); !ok) return ok;
      out = json::object();
      size_t mark = path_.size();
      std::string key;
      for (;;) {
        auto more = r_.NextMember(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        path_.resize(mark);
        if (!path_.empty()) path_ += '.';
        path_ += key;
        if (check && out.contains(key)) Strict("duplicate field");
        json& slot = out[key];
        slot = nullptr;
        if (auto ok = Node(slot, check); !ok) return ok;
      }
      path_.resize(mark);
      return {};
    }
    if (c == '[') {
      if (auto ok = r_.BeginArray(); !ok) return ok;
      out = json::array();
      size_t mark = path_.size();
      for (size_t i = 0;; ++i) {
        auto more = r_.NextElement();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        path_.resize(mark);
        path_ += fmt::format("[{}]", i);
        out.push_back(nullptr);
        if (auto ok = Node(out.back(), check); !ok) return ok;
      }
      path_.resize(mark);
      return {};
    }
    if (c == '"') {
      auto span = r_.RawValue();
      if (!span) return std::unexpected(span.error());
      out = std::string(*span);
      return {};
    }
    if (c == 't' || c == 'f' || c == 'n') {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (auto ok = r_.ReadLiteral(word); !ok) return ok;
      out = c == 'n' ? json() : json(std::string(word));
      return {};
    }
    auto number = r_.ReadNumber();
    if (!number) return std::unexpected(number.error());
    out = std::string(*number);
    return {};
  }

  // The top level: the operations, each decoded into the server's operation type.
  Result<json> Operations(std::string& top_kind) {
    if (r_.Peek() != '[') {
      json top;
      if (auto ok = Node(top, false); !ok) return std::unexpected(ok.error());
      if (!top.is_null()) top_kind = KindOf(top);
      return json::array();
    }
    if (auto ok = r_.BeginArray(); !ok) return std::unexpected(ok.error());
    json ops = json::array();
    for (size_t i = 0;; ++i) {
      auto more = r_.NextElement();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      path_ = fmt::format("[{}]", i);
      ops.push_back(nullptr);
      if (r_.Peek() == '{') {
        if (auto ok = Operation(ops.back()); !ok) return std::unexpected(ok.error());
        continue;
      }
      if (auto ok = Node(ops.back(), false); !ok) return std::unexpected(ok.error());
      if (!ops.back().is_null())
        TypeError(
            fmt::format("json: cannot unmarshal {} into Go value of type "
                        "handlers.jsonPatchOp",
                        KindOf(ops.back())));
    }
    if (!r_.AtEnd()) return std::unexpected(r_.SyntaxError("after top-level value"));
    return ops;
  }

 private:
  Status Operation(json& out) {
    if (auto ok = r_.BeginObject(); !ok) return ok;
    out = json::object();
    std::string key, element = path_;
    for (;;) {
      auto more = r_.NextMember(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      path_ = element + "." + key;
      bool known = key == "op" || key == "path" || key == "from" || key == "value";
      if (!known) {
        Strict("unknown field");
      } else if (out.contains(key)) {
        Strict("duplicate field");
      }
      json& slot = out[key];
      slot = nullptr;
      if (auto ok = Node(slot, known && key == "value"); !ok) return ok;
      if (known && key != "value" && !slot.is_null() && !IsStringLeaf(slot)) {
        TypeError(fmt::format(
            "json: cannot unmarshal {} into Go struct field jsonPatchOp.{} of type string",
            KindOf(slot), key));
      }
    }
    path_ = element;
    return {};
  }

  void Strict(std::string_view what) {
    if (strict_) strict_errors.push_back(fmt::format("json patch {} \"{}\"", what, path_));
  }
  void TypeError(std::string text) {
    if (type_error.empty()) type_error = std::move(text);
  }

  JsonReader r_;
  bool strict_;
  std::string path_;
};

// A JSON pointer's token as the library decodes it: ~1 and ~0, anything else as written.
std::string DecodeKey(std::string_view k) {
  std::string out;
  for (size_t i = 0; i < k.size(); ++i) {
    if (k[i] == '~' && i + 1 < k.size() && (k[i + 1] == '0' || k[i + 1] == '1')) {
      out += k[++i] == '0' ? '~' : '/';
    } else {
      out += k[i];
    }
  }
  return out;
}

// An array index as strconv.Atoi reads it: a sign, then decimal digits, in the int64 range.
Result<int64_t> Atoi(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(Error(fmt::format("strconv.Atoi: parsing {}: {}", Quote(s), why)));
  };
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (n > (UINT64_MAX - uint64_t(c - '0')) / 10) return fail("value out of range");
    n = n * 10 + uint64_t(c - '0');
  }
  if (n > (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX)))
    return fail("value out of range");
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

Error InvalidIndex(int64_t i) {
  return Error(fmt::format("Unable to access invalid index: {}: invalid index referenced", i));
}

// The member or element `key` names in a container; nullptr for a missing member.
Result<json*> Get(json& con, const std::string& key) {
  if (con.is_object()) {
    auto it = con.find(key);
    return it == con.end() ? nullptr : &*it;
  }
  auto i = Atoi(key);
  if (!i) return std::unexpected(i.error());
  int64_t size = static_cast<int64_t>(con.size()), at = *i;
  if (at < 0) {
    if (at < -size) return std::unexpected(InvalidIndex(at));
    at += size;
  }
  if (at >= size) return std::unexpected(InvalidIndex(at));
  return &con[static_cast<size_t>(at)];
}

Status Add(json& con, const std::string& key, json value) {
  if (con.is_object()) {
    con[key] = std::move(value);
    return {};
  }
  if (key == "-") {
    con.push_back(std::move(value));
    return {};
  }
  auto i = Atoi(key);
  if (!i)
    return Fail(fmt::format("value was not a proper array index: '{}': {}", key, i.error().What()));
  // Counted in the list as it is after the insertion.
  int64_t size = static_cast<int64_t>(con.size()) + 1, at = *i;
  if (at >= size) return std::unexpected(InvalidIndex(at));
  if (at < 0) {
    if (at < -size) return std::unexpected(InvalidIndex(at));
    at += size;
  }
  con.insert(con.begin() + at, std::move(value));
  return {};
}

Status Remove(json& con, const std::string& key) {
  if (con.is_object()) {
    if (con.erase(key) == 0)
      return Fail(fmt::format("Unable to remove nonexistent key: {}: missing value", key));
    return {};
  }
  auto i = Atoi(key);
  if (!i) return std::unexpected(i.error());
  int64_t size = static_cast<int64_t>(con.size()), at = *i;
  if (at >= size) return std::unexpected(InvalidIndex(at));
  if (at < 0) {
    if (at < -size) return std::unexpected(InvalidIndex(at));
    at += size;
  }
  con.erase(static_cast<size_t>(at));
  return {};
}

// The container that holds the pointer's last token, and that token; null when none. The
// first token is skipped unread, as the library splits at every '/' and drops what precedes
// the first.
std::pair<json*, std::string> FindObject(json& doc, std::string_view path) {
  std::vector<std::string_view> split;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    split.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (split.size() < 2) return {nullptr, ""};
  json* at = &doc;
  for (size_t i = 1; i + 1 < split.size(); ++i) {
    auto next = Get(*at, DecodeKey(split[i]));
    if (!next || *next == nullptr || !((*next)->is_object() || (*next)->is_array()))
      return {nullptr, ""};
    at = *next;
  }
  return {at, DecodeKey(split.back())};
}

// The library's deep equality: containers by content, scalars by text, null only to null.
bool Equal(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_null()) return true;
  if (a.is_string()) return a == b;
  if (a.size() != b.size()) return false;
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!Equal(a[i], b[i])) return false;
    }
    return true;
  }
  for (const auto& [k, v] : a.items()) {
    auto it = b.find(k);
    if (it == b.end() || !Equal(v, *it)) return false;
  }
  return true;
}

// The size of the library's encoding of a node, which its copy limit counts.
size_t EncodedSize(const json& tree) {
  if (tree.is_null() || IsNullValue(tree)) return 4;
  if (tree.is_string()) return tree.get_ref<const std::string&>().size();
  size_t n = 2 + (tree.empty() ? 0 : tree.size() - 1);  // brackets and commas
  if (tree.is_array()) {
    for (const auto& v : tree) n += EncodedSize(v);
    return n;
  }
  for (const auto& [k, v] : tree.items()) n += GoJsonStringSize(k) + 1 + EncodedSize(v);
  return n;
}

// A copy as the library makes one, from the value's encoding read back: a null this patch
// put in becomes the text "null", and within the value every null is no value.
void ReadBack(json& tree, bool top = true) {
  if (tree.is_object() || tree.is_array()) {
    for (auto& v : tree) ReadBack(v, false);
    return;
  }
  bool null_text = tree.is_string() && tree.get_ref<const std::string&>() == "null";
  if (IsNullValue(tree) || (!top && null_text)) tree = top ? json("null") : json();
}

class Applier {
 public:
  explicit Applier(json& doc) : doc_(doc) {}

  // One operation; the text of its error is the library's.
  Status One(const json& op) {
    std::string kind = Member(op, "op") && IsStringLeaf(*Member(op, "op"))
                           ? LeafString(*Member(op, "op"))
                           : "unknown";
    if (kind == "add") return AddOp(op);
    if (kind == "remove") return RemoveOp(op);
    if (kind == "replace") return ReplaceOp(op);
    if (kind == "move") return MoveOp(op);
    if (kind == "test") return TestOp(op);
    if (kind == "copy") return CopyOp(op);
    return Fail(fmt::format("Unexpected kind: {}", kind));
  }

 private:
  // A member given and not null.
  static const json* Member(const json& op, const char* name) {
    if (!op.is_object()) return nullptr;
    auto it = op.find(name);
    return it == op.end() || it->is_null() ? nullptr : &*it;
  }
  // The value; a missing one is null, and "value": null a null of this patch.
  static json Value(const json& op) {
    auto it = op.find("value");
    if (it == op.end()) return json();
    return it->is_null() ? json("") : *it;
  }
  static bool HasValue(const json& op) { return op.contains("value"); }

  // "path" or "from": the text of the library's error when it is missing or not a string.
  static Result<std::string> Pointer(const json& op, const char* name, std::string_view missing) {
    const json* v = Member(op, name);
    if (v == nullptr) return Fail(fmt::format("{}: missing value", missing));
    if (!IsStringLeaf(*v))
      return Fail(
          fmt::format("json: cannot unmarshal {} into Go value of type string", KindOf(*v)));
    return LeafString(*v);
  }
  static Result<std::string> Path(const json& op) {
    return Pointer(op, "path", "operation missing path field");
  }
  static Result<std::string> From(const json& op) {
    return Pointer(op, "from", "operation, missing from field");
  }

  Status AddOp(const json& op) {
    auto path = Path(op);
    if (!path) return Fail("add operation failed to decode path: missing value");
    auto [con, key] = FindObject(doc_, *path);
    if (con == nullptr)
      return Fail(fmt::format(
          "add operation does not apply: doc is missing path: \"{}\": missing value", *path));
    if (auto ok = Add(*con, key, Value(op)); !ok)
      return Fail(fmt::format("error in add for path: '{}': {}", *path, ok.error().What()));
    return {};
  }

  Status RemoveOp(const json& op) {
    auto path = Path(op);
    if (!path) return Fail("remove operation failed to decode path: missing value");
    auto [con, key] = FindObject(doc_, *path);
    if (con == nullptr)
      return Fail(fmt::format(
          "remove operation does not apply: doc is missing path: \"{}\": missing value", *path));
    if (auto ok = Remove(*con, key); !ok)
      return Fail(fmt::format("error in remove for path: '{}': {}", *path, ok.error().What()));
    return {};
  }

  Status ReplaceOp(const json& op) {
    auto path = Path(op);
    if (!path)
      return Fail(fmt::format("replace operation failed to decode path: {}", path.error().What()));
    if (path->empty()) {
      // The whole document, by an object or a list; anything else leaves it, as there.
      json value = Value(op);
      if (value.is_object() || value.is_array()) doc_ = std::move(value);
      return {};
    }
    auto [con, key] = FindObject(doc_, *path);
    if (con == nullptr)
      return Fail(fmt::format(
          "replace operation does not apply: doc is missing path: {}: missing value", *path));
    // A missing member is no error there: replace then adds it.
    auto at = Get(*con, key);
    if (!at)
      return Fail(fmt::format(
          "replace operation does not apply: doc is missing key: {}: missing value", *path));
    if (*at == nullptr) {
      (*con)[key] = Value(op);
    } else {
      **at = Value(op);
    }
    return {};
  }

  Status TestOp(const json& op) {
    auto path = Path(op);
    if (!path)
      return Fail(fmt::format("test operation failed to decode path: {}", path.error().What()));
    json value = Value(op);
    const json* want = HasValue(op) ? &value : nullptr;
    auto failed = [&] { return Fail(fmt::format("testing value {} failed: test failed", *path)); };
    if (path->empty()) {
      if (want == nullptr || !Equal(doc_, *want)) return failed();
      return {};
    }
    auto [con, key] = FindObject(doc_, *path);
    if (con == nullptr)
      return Fail(
          fmt::format("test operation does not apply: is missing path: {}: missing value", *path));
    auto at = Get(*con, key);
    if (!at) return Fail(fmt::format("error in test for path: '{}': {}", *path, at.error().What()));
    // A missing member and a stored null are no value there; either passes against null or
    // no value. A null this patch put in is a value, which only a null matches.
    if (*at == nullptr || (*at)->is_null()) {
      if (want == nullptr || IsNullValue(*want)) return {};
      return failed();
    }
    if (want == nullptr || !Equal(**at, *want)) return failed();
    return {};
  }

  // The value "from" names for move and copy (null for a missing member), and where it is.
  struct Source {
    json* con;
    std::string key;
    json value;
  };
  Result<Source> SourceOf(const json& op, std::string_view kind) {
    auto from = From(op);
    if (!from)
      return Fail(fmt::format("{} operation failed to decode from: {}", kind, from.error().What()));
    auto [con, key] = FindObject(doc_, *from);
    if (con == nullptr)
      return Fail(fmt::format(
          "{} operation does not apply: doc is missing from path: {}: missing value", kind, *from));
    auto at = Get(*con, key);
    if (!at) {
      // The library's two wordings.
      return Fail(kind == "move"
                      ? fmt::format("error in move for path: '{}': {}", key, at.error().What())
                      : fmt::format("error in copy for from: '{}': {}", *from, at.error().What()));
    }
    return Source{con, key, *at == nullptr ? json() : **at};
  }

  // The container a destination path leads to, and its last token.
  Result<std::pair<json*, std::string>> DestinationOf(std::string_view kind,
                                                      const std::string& path) {
    auto found = FindObject(doc_, path);
    if (found.first == nullptr)
      return Fail(fmt::format(
          "{} operation does not apply: doc is missing destination path: {}: missing value", kind,
          path));
    return found;
  }

  Status MoveOp(const json& op) {
    auto source = SourceOf(op, "move");
    if (!source) return std::unexpected(source.error());
    if (auto ok = Remove(*source->con, source->key); !ok) {
      return Fail(fmt::format("error in move for path: '{}': {}", source->key, ok.error().What()));
    }
    auto path = Path(op);
    if (!path)
      return Fail(fmt::format("move operation failed to decode path: {}", path.error().What()));
    auto to = DestinationOf("move", *path);
    if (!to) return std::unexpected(to.error());
    if (auto ok = Add(*to->first, to->second, std::move(source->value)); !ok)
      return Fail(fmt::format("error in move for path: '{}': {}", *path, ok.error().What()));
    return {};
  }

  Status CopyOp(const json& op) {
    auto source = SourceOf(op, "copy");
    if (!source) return std::unexpected(source.error());
    auto path = Path(op);
    if (!path) return Fail("copy operation failed to decode path: missing value");
    auto to = DestinationOf("copy", *path);
    if (!to) return std::unexpected(to.error());
    json& copied = source->value;
    ReadBack(copied);
    // Bounded: copies of copies double the object with each operation.
    if (!copied.is_null()) copied_ += EncodedSize(copied);
    if (copied_ > kMaxJsonPatchCopyBytes) {
      return Fail(fmt::format(
          "Unable to complete the copy, the accumulated size increase of copy is {}, exceeding "
          "the limit {}",
          copied_, kMaxJsonPatchCopyBytes));
    }
    if (auto ok = Add(*to->first, to->second, std::move(copied)); !ok)
      return Fail(fmt::format("error while adding value during copy: {}", ok.error().What()));
    return {};
  }

  json& doc_;
  size_t copied_ = 0;
};

// A failed operation, as the real server answers it: a generic 422 whose one cause carries
// the library's text.
Error OperationFailed(const Error& why) {
  return MakeApiError({.code = 422,
                       .reason = "Invalid",
                       .message = "the server rejected our request due to an error in our request",
                       .details = {{"causes", json::array({{{"reason", "UnexpectedServerResponse"},
                                                            {"message", why.What()}}})}}});
}

}  // namespace

JsonPatch JsonPatch::Read(std::string_view text, bool strict) {
  JsonPatch patch;
  TreeReader reader(text, strict);
  std::string top_kind;
  auto ops = reader.Operations(top_kind);
  if (!ops) {
    patch.read_error_ = BadRequest(ops.error().What());
    return patch;
  }
  for (auto& op : *ops) patch.ops_.push_back(std::move(op));
  patch.strict_errors_ = std::move(reader.strict_errors);
  // Under Strict and Warn the server decodes into its own operation type first, then the
  // library decodes; a null patch passes both, as no operation.
  if (strict && !top_kind.empty()) {
    patch.read_error_ = BadRequest(
        fmt::format("error decoding patch: json: cannot unmarshal {} into Go value of type "
                    "[]handlers.jsonPatchOp",
                    top_kind));
  } else if (strict && !reader.type_error.empty()) {
    patch.read_error_ = BadRequest("error decoding patch: " + reader.type_error);
  } else if (!top_kind.empty()) {
    patch.read_error_ = BadRequest(
        fmt::format("json: cannot unmarshal {} into Go value of type jsonpatch.Patch", top_kind));
  } else {
    for (const auto& op : patch.ops_) {
      if (!op.is_object() && !op.is_null()) {
        patch.read_error_ = BadRequest(fmt::format(
            "json: cannot unmarshal {} into Go value of type jsonpatch.Operation", KindOf(op)));
        break;
      }
    }
  }
  return patch;
}

JsonPatch JsonPatch::Of(const json& operations) {
  return Read(operations.dump(-1, ' ', false, json::error_handler_t::replace), false);
}

Status JsonPatch::Apply(json& doc) const {
  if (read_error_) return std::unexpected(*read_error_);
  if (ops_.size() > kMaxJsonPatchOperations) {
    return std::unexpected(MakeApiError(
        {.code = 413,
         .reason = "RequestEntityTooLarge",
         .message = fmt::format("Request entity too large: The allowed maximum operations in a "
                                "JSON patch is {}, got {}",
                                kMaxJsonPatchOperations, ops_.size())}));
  }
  if (ops_.empty()) return {};
  json tree = ToTree(doc);
  Applier applier(tree);
  for (const auto& op : ops_) {
    if (auto ok = applier.One(op); !ok) return std::unexpected(OperationFailed(ok.error()));
  }
  auto patched = ToValue(tree);
  if (!patched) return std::unexpected(BadRequest(patched.error().What()));
  doc = std::move(*patched);
  return {};
}

}  // namespace trelvix::devserver
