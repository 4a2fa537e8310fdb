#pragma once

// A small, fast JSON reader over a text kept in memory. It hands out the exact source span
// of any value, so raw JSON values are copied byte for byte. Nesting is bounded.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::json {

inline constexpr int kMaxDepth = 1000;

class Reader {
 public:
  explicit Reader(std::string_view text, int max_depth = kMaxDepth)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

  // The next significant character, or '\0' at the end of the input.
  char Peek() {
    SkipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  bool AtEnd() {
    SkipSpace();
    return p_ >= end_;
  }

  // One complete value, syntax-checked; the span is exactly its source text.
  Result<std::string_view> RawValue();
  // The same without the nesting bound (the scan keeps no recursion): for a value handed
  // on whole to a reader of its own, which applies the bound from its own top.
  Result<std::string_view> SpanValue();
  // A string value, unescaped; invalid UTF-8 becomes U+FFFD.
  Status ReadString(std::string& out);
  // The same as a view: of the input when the text has no escape or non-ASCII byte, else of
  // `scratch`, which holds the unescaped text.
  Result<std::string_view> ReadStringView(std::string& scratch);
  // A number literal (syntax-checked), as written.
  Result<std::string_view> ReadNumber();
  // true, false or null.
  Status ReadLiteral(std::string_view word);

  // Objects: BeginObject consumes '{'; each NextMember reads `"key":` and returns false at
  // the closing '}' (consumed).
  Status BeginObject();
  Result<bool> NextMember(std::string& key);
  // Arrays: BeginArray consumes '['; NextElement returns false at the closing ']'.
  Status BeginArray();
  Result<bool> NextElement();

  // A syntax error at the current position.
  Error SyntaxError(std::string_view what) const;
  std::size_t Offset() const { return static_cast<std::size_t>(p_ - begin_); }

 private:
  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  Status ScanString(std::string* out);
  Status ScanNumber();
  Status Enter();
  Result<std::string_view> ScanValue(std::size_t max_depth);

  const char* begin_;
  const char* p_;
  const char* end_;
  int max_depth_;
  int depth_ = 0;
  // Per open container: whether an element was read already (for ',' handling).
  std::string first_;
};

}  // namespace trelvix::json
