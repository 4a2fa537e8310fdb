/*
 * Parses label and field selector text into requirements and tests JSON against them. Both kinds
 * share one path: ParseAll splits the text at top-level commas, ParseTerm turns a term into a key,
 * an operator and values, and MatchOne judges one requirement against one value. A selector
 * matches when all its requirements hold, so blank text, which gives none, matches everything.
 * Field selectors are narrower: ParseSyntax admits only equality operators, and Supported only two
 * metadata fields.
 */
#include "devserver/selector.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace trelvix::devserver {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits at commas outside parentheses.
std::vector<std::string_view> SplitTerms(std::string_view text) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Commas inside a value list belong to their term: "a in (x,y),b" splits into "a in (x,y)" and
    // "b", not into three pieces.
    if (text[i] == '(') ++depth;
    if (text[i] == ')') --depth;
    if (text[i] == ',' && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece is added even when empty, so a trailing comma gives an empty term, which
  // ParseTerm refuses.
  out.push_back(text.substr(start));
  return out;
}

bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/';
  });
}

Result<Requirement> ParseTerm(std::string_view term) {
  term = Trim(term);
  Requirement r;
  if (term.empty()) return Fail("empty selector term");
  if (term.front() == '!') {
    r.key = std::string(Trim(term.substr(1)));
    r.op = Requirement::Op::kDoesNotExist;
    if (!ValidKey(r.key)) return Failf("invalid label key {:?}", r.key);
    return r;
  }
  size_t op_at = term.find_first_of("=!");
  auto set_form = [&](std::string_view word, Requirement::Op op) -> std::optional<size_t> {
    size_t p = term.find(word);
    if (p == std::string_view::npos) return std::nullopt;
    // An operator ahead of the word makes the word part of a value: in "a=b in c" the = is at 1
    // and " in " at 3, so the term is read as an equality.
    if (op_at != std::string_view::npos && op_at < p) return std::nullopt;
    r.op = op;
    return p;
  };
  std::optional<size_t> set_at = set_form(" notin ", Requirement::Op::kNotIn);
  if (!set_at) set_at = set_form(" in ", Requirement::Op::kIn);
  if (set_at) {
    r.key = std::string(Trim(term.substr(0, *set_at)));
    // 4 and 7 are the lengths of " in " and " notin " with their spaces.
    std::string_view rest = Trim(term.substr(*set_at + (r.op == Requirement::Op::kIn ? 4 : 7)));
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') {
      return Failf("found {:?}, expected a parenthesised value list", rest);
    }
    rest = rest.substr(1, rest.size() - 2);
    // An empty list () still yields one empty value, as SplitTerms returns at least one piece.
    for (auto v : SplitTerms(rest)) r.values.emplace_back(Trim(v));
    if (!ValidKey(r.key)) return Failf("invalid label key {:?}", r.key);
    return r;
  }
  if (op_at == std::string_view::npos) {
    r.key = std::string(term);
    r.op = Requirement::Op::kExists;
    if (!ValidKey(r.key)) return Failf("invalid label key {:?}", r.key);
    return r;
  }
  r.key = std::string(Trim(term.substr(0, op_at)));
  std::string_view rest = term.substr(op_at);
  // The two-character operators are tested before the single =, or a==b would get the value "=b".
  // Both equality forms leave r.op as it was initialised.
  if (rest.starts_with("!=")) {
    r.op = Requirement::Op::kNotEquals;
    rest.remove_prefix(2);
  } else if (rest.starts_with("==")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("=")) {
    rest.remove_prefix(1);
  } else {
    return Failf("invalid selector term {:?}", term);
  }
  r.values.emplace_back(Trim(rest));
  if (!ValidKey(r.key)) return Failf("invalid label key {:?}", r.key);
  return r;
}

Result<std::vector<Requirement>> ParseAll(std::string_view text) {
  std::vector<Requirement> out;
  if (Trim(text).empty()) return out;
  for (auto term : SplitTerms(text)) {
    auto r = ParseTerm(term);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// A null value means the key is absent. != and notin accept that, so env!=prod also selects
// objects without an env label.
bool MatchOne(const Requirement& r, const std::string* value) {
  auto in = [&] {
    return value != nullptr &&
           std::find(r.values.begin(), r.values.end(), *value) != r.values.end();
  };
  switch (r.op) {
    case Requirement::Op::kEquals:
    case Requirement::Op::kIn:
      return in();
    case Requirement::Op::kNotEquals:
    case Requirement::Op::kNotIn:
      return !in();
    case Requirement::Op::kExists:
      return value != nullptr;
    case Requirement::Op::kDoesNotExist:
      return value == nullptr;
  }
  return false;
}

}  // namespace

Result<LabelSelector> LabelSelector::Parse(std::string_view text) {
  auto reqs = ParseAll(text);
  if (!reqs) return std::unexpected(Error::Context("unable to parse requirement", reqs.error()));
  LabelSelector s;
  s.requirements_ = std::move(*reqs);
  return s;
}

bool LabelSelector::Matches(const nlohmann::json& labels) const {
  for (const auto& r : requirements_) {
    std::string value;
    const std::string* found = nullptr;
    if (labels.is_object()) {
      auto it = labels.find(r.key);
      // A label whose value is not a string counts as absent, just as when labels is not an object
      // at all.
      if (it != labels.end() && it->is_string()) {
        value = it->get<std::string>();
        found = &value;
      }
    }
    if (!MatchOne(r, found)) return false;
  }
  return true;
}

Result<FieldSelector> FieldSelector::Parse(std::string_view text) {
  auto s = ParseSyntax(text);
  if (!s) return s;
  if (auto ok = s->Supported(); !ok) return std::unexpected(ok.error());
  return s;
}

// Accepts any valid key, unlike Parse. A caller must see Supported succeed before using Matches,
// which cuts the length of "metadata." off the key without looking at it.
Result<FieldSelector> FieldSelector::ParseSyntax(std::string_view text) {
  auto reqs = ParseAll(text);
  if (!reqs) return std::unexpected(reqs.error());
  for (const auto& r : *reqs) {
    if (r.op != Requirement::Op::kEquals && r.op != Requirement::Op::kNotEquals) {
      return Failf("invalid selector: {:?}: field selectors take = , == or != only", r.key);
    }
  }
  FieldSelector s;
  s.requirements_ = std::move(*reqs);
  return s;
}

Status FieldSelector::Supported() const {
  for (const auto& r : requirements_) {
    if (r.key != "metadata.name" && r.key != "metadata.namespace") {
      return Failf("field label not supported: {}", r.key);
    }
  }
  return {};
}

bool FieldSelector::Matches(const nlohmann::json& object) const {
  for (const auto& r : requirements_) {
    std::string value;
    const auto& meta = object.contains("metadata") ? object["metadata"] : nlohmann::json();
    std::string field = r.key.substr(sizeof("metadata.") - 1);
    if (meta.is_object() && meta.contains(field) && meta[field].is_string()) {
      value = meta[field].get<std::string>();
    }
    // The pointer is never null here, so a missing field compares as an empty string, not as
    // absent: "metadata.namespace=" selects objects that have no namespace.
    if (!MatchOne(r, &value)) return false;
  }
  return true;
}

}  // namespace trelvix::devserver
