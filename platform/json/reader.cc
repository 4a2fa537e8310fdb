/*
 * Scans JSON text with one moving pointer, `p_`, either piece by piece for a decoder or over a
 * whole value at once. A decoder opens a container with BeginObject or BeginArray, then alternates
 * NextMember or NextElement with reading one value, until false reports the closing bracket.
 * `depth_` and `first_` follow those calls, while ScanValue keeps a local stack for the containers
 * it passes through. ScanString and ScanNumber serve both ways. A failed call does not restore the
 * position or the nesting state, so reading cannot go on after an error.
 */
#include "platform/json/reader.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "platform/base/utf8.h"

namespace trelvix::json {

namespace {

std::string Describe(const char* p, const char* end) {
  if (p >= end) return "end of input";
  unsigned char c = static_cast<unsigned char>(*p);
  if (c < 0x20 || c >= 0x7f) return fmt::format("character 0x{:02x}", c);
  return fmt::format("character '{}'", *p);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reports the character `p_` stands on, so `p_` must be at the offending one before the call. For
// {"a" 1} the text is "invalid character '1' after object key at offset 5". At the end of the
// input `what` is dropped, as there is no character to blame.
Error Reader::SyntaxError(std::string_view what) const {
  if (p_ >= end_) return Error("unexpected end of JSON input");
  return Error(fmt::format("invalid {} {} at offset {}", Describe(p_, end_), what, Offset()));
}

// With a limit of 1000 the 1000th open container is accepted and the 1001st refused. Callers run
// this before they step over the bracket, so the reported offset is that of the bracket.
Status Reader::Enter() {
  if (++depth_ > max_depth_) {
    return Fail(fmt::format("json: nesting deeper than {} levels at offset {}", max_depth_, Offset()));
  }
  return {};
}

// Consumes a string through its closing quote. With a null `out` it checks the syntax and stores
// nothing, which is how ScanValue uses it; otherwise it appends to `out` without clearing it. Each
// round takes a run of plain ASCII, then handles whatever stopped the run: a quote, a control
// character, a non-ASCII byte, an escape or the end.
Status Reader::ScanString(std::string* out) {
  // p_ is at the opening quote.
  ++p_;
  for (;;) {
    const char* start = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
           static_cast<unsigned char>(*p_) < 0x80) {
      ++p_;
    }
    if (out) out->append(start, p_);
    if (p_ >= end_) return std::unexpected(SyntaxError("in string literal"));
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c < 0x20) return std::unexpected(SyntaxError("in string literal"));
    if (c >= 0x80) {
      std::size_t n = utf8::SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                           reinterpret_cast<const unsigned char*>(end_));
      // One byte is given up per round, so the scan resumes at the very next byte and each
      // rejected byte yields its own U+FFFD.
      if (n == 0) {
        if (out) *out += utf8::kReplacement;
        ++p_;
      } else {
        if (out) out->append(p_, n);
        p_ += n;
      }
      continue;
    }
    // Escape.
    ++p_;
    if (p_ >= end_) return std::unexpected(SyntaxError("in string escape code"));
    char e = *p_++;
    switch (e) {
      case '"': if (out) *out += '"'; break;
      case '\\': if (out) *out += '\\'; break;
      case '/': if (out) *out += '/'; break;
      case 'b': if (out) *out += '\b'; break;
      case 'f': if (out) *out += '\f'; break;
      case 'n': if (out) *out += '\n'; break;
      case 'r': if (out) *out += '\r'; break;
      case 't': if (out) *out += '\t'; break;
      case 'u': {
        // Moves `p_` only when all four characters are hex digits, so a short or bad group leaves
        // it in place.
        auto read4 = [&](std::uint32_t& r) {
          if (end_ - p_ < 4) return false;
          r = 0;
          for (int i = 0; i < 4; ++i) {
            int h = Hex(p_[i]);
            if (h < 0) return false;
            r = (r << 4) | static_cast<std::uint32_t>(h);
          }
          p_ += 4;
          return true;
        };
        std::uint32_t r;
        if (!read4(r)) return std::unexpected(SyntaxError("in \\u hexadecimal character escape"));
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate pairs with a following \u low surrogate; alone it is U+FFFD.
          std::uint32_t lo = 0;
          const char* save = p_;
          if (end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u') {
            p_ += 2;
            if (read4(lo) && lo >= 0xDC00 && lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
              r = 0xFFFD;
            }
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        if (out) utf8::Append(*out, r);
        break;
      }
      default:
        // `p_` has already passed the escape letter; step back so the error names that letter and
        // its offset.
        --p_;
        return std::unexpected(SyntaxError("in string escape code"));
    }
  }
}

// Checks the number grammar and stops behind the last character that fits it. What follows is not
// looked at: for 12x it stops at the x, which the caller's next step has to refuse.
Status Reader::ScanNumber() {
  const char* s = p_;
  if (p_ < end_ && *p_ == '-') ++p_;
  if (p_ >= end_) return std::unexpected(SyntaxError("in numeric literal"));
  if (*p_ == '0') {
    // A leading zero stands alone: in 01 the scan ends after the 0 and the 1 is left over as a
    // stray character.
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  } else {
    return std::unexpected(SyntaxError("in numeric literal"));
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return std::unexpected(SyntaxError("after decimal point in numeric literal"));
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return std::unexpected(SyntaxError("in exponent of numeric literal"));
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
  }
  (void)s;
  return {};
}

Result<std::string_view> Reader::ReadNumber() {
  SkipSpace();
  const char* s = p_;
  if (auto st = ScanNumber(); !st) return std::unexpected(st.error());
  return std::string_view(s, static_cast<std::size_t>(p_ - s));
}

Status Reader::ReadString(std::string& out) {
  SkipSpace();
  if (p_ >= end_ || *p_ != '"') return std::unexpected(SyntaxError("looking for beginning of string"));
  out.clear();
  return ScanString(&out);
}

Result<std::string_view> Reader::ReadStringView(std::string& scratch) {
  SkipSpace();
  if (p_ >= end_ || *p_ != '"') return std::unexpected(SyntaxError("looking for beginning of string"));
  const char* start = p_ + 1;
  // `q` runs ahead while `p_` stays on the opening quote, because ScanString has to start there
  // when the text is not plain ASCII up to its closing quote. In that case ScanString either fills
  // `scratch` or reports the error.
  const char* q = start;
  while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20 &&
         static_cast<unsigned char>(*q) < 0x80) {
    ++q;
  }
  if (q < end_ && *q == '"') {
    p_ = q + 1;
    return std::string_view(start, static_cast<std::size_t>(q - start));
  }
  scratch.clear();
  if (auto st = ScanString(&scratch); !st) return std::unexpected(st.error());
  return std::string_view(scratch);
}

Status Reader::ReadLiteral(std::string_view word) {
  SkipSpace();
  // The length is compared first, so the view cannot run past the end of the input. The character
  // after the word is not checked: nullx leaves the x for the next read.
  if (static_cast<std::size_t>(end_ - p_) < word.size() ||
      std::string_view(p_, word.size()) != word) {
    return std::unexpected(SyntaxError(fmt::format("in literal {}", word)));
  }
  p_ += word.size();
  return {};
}

Result<std::string_view> Reader::RawValue() {
  // Levels already open count too: with 3 of 1000 in use, the value may nest 997 deep.
  return ScanValue(static_cast<std::size_t>(max_depth_ - depth_));
}

Result<std::string_view> Reader::SpanValue() { return ScanValue(SIZE_MAX); }

Result<std::string_view> Reader::ScanValue(std::size_t max_depth) {
  SkipSpace();
  const char* start = p_;
  // Iterative scan: a stack of open containers, bounded by the nesting limit.
  std::vector<char> stack;
  // True when a value must come next, false when one has just ended and a comma or closing bracket
  // is due.
  bool expect_value = true;
  for (;;) {
    SkipSpace();
    if (expect_value) {
      if (p_ >= end_) return std::unexpected(SyntaxError("looking for beginning of value"));
      char c = *p_;
      if (c == '{' || c == '[') {
        if (stack.size() + 1 > max_depth) {
          return Fail(fmt::format("json: nesting deeper than {} levels at offset {}", max_depth_, Offset()));
        }
        stack.push_back(c);
        ++p_;
        SkipSpace();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          stack.pop_back();
          expect_value = false;
        } else if (c == '{') {
          if (p_ >= end_ || *p_ != '"') return std::unexpected(SyntaxError("looking for beginning of object key string"));
          if (auto st = ScanString(nullptr); !st) return std::unexpected(st.error());
          SkipSpace();
          if (p_ >= end_ || *p_ != ':') return std::unexpected(SyntaxError("after object key"));
          ++p_;
        }
        // A container was opened and is not empty, so go round again for its first value; in an
        // object the key and colon are already behind. A finished value falls through instead.
        if (expect_value && !stack.empty() && stack.back() == c) continue;
      } else if (c == '"') {
        if (auto st = ScanString(nullptr); !st) return std::unexpected(st.error());
        expect_value = false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (auto st = ScanNumber(); !st) return std::unexpected(st.error());
        expect_value = false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        std::string_view w = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (auto st = ReadLiteral(w); !st) return std::unexpected(st.error());
        expect_value = false;
      } else {
        return std::unexpected(SyntaxError("looking for beginning of value"));
      }
    }
    // After a value: close containers or move to the next element.
    SkipSpace();
    if (stack.empty()) break;
    if (p_ >= end_) return std::unexpected(SyntaxError("after value"));
    char close = stack.back() == '{' ? '}' : ']';
    if (*p_ == close) {
      ++p_;
      stack.pop_back();
      if (stack.empty()) break;
      // The closed container is itself a value of the one around it, so `expect_value` stays false
      // and the next round looks there for a comma or closing bracket.
      continue;
    }
    if (*p_ != ',') {
      return std::unexpected(SyntaxError(stack.back() == '{' ? "after object key:value pair" : "after array element"));
    }
    ++p_;
    if (stack.back() == '{') {
      SkipSpace();
      if (p_ >= end_ || *p_ != '"') return std::unexpected(SyntaxError("looking for beginning of object key string"));
      if (auto st = ScanString(nullptr); !st) return std::unexpected(st.error());
      SkipSpace();
      if (p_ >= end_ || *p_ != ':') return std::unexpected(SyntaxError("after object key"));
      ++p_;
    }
    expect_value = true;
  }
  return std::string_view(start, static_cast<std::size_t>(p_ - start));
}

Status Reader::BeginObject() {
  SkipSpace();
  if (p_ >= end_ || *p_ != '{') return std::unexpected(SyntaxError("looking for beginning of object"));
  if (auto st = Enter(); !st) return st;
  ++p_;
  // '1' means nothing has been read in this container yet, so no comma is expected; the first
  // member or element turns it to '0'.
  first_ += '1';
  return {};
}

// Needs a BeginObject before it, and the member's value must be read or skipped before the next
// call. `key` is overwritten each time.
Result<bool> Reader::NextMember(std::string& key) {
  SkipSpace();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    first_.pop_back();
    --depth_;
    return false;
  }
  // Tested after the closing brace, so {"a":1,} fails: once the comma is taken, a key has to
  // follow.
  if (first_.back() == '0') {
    if (p_ >= end_ || *p_ != ',') return std::unexpected(SyntaxError("after object key:value pair"));
    ++p_;
    SkipSpace();
  }
  first_.back() = '0';
  if (p_ >= end_ || *p_ != '"') return std::unexpected(SyntaxError("looking for beginning of object key string"));
  key.clear();
  if (auto st = ScanString(&key); !st) return std::unexpected(st.error());
  SkipSpace();
  if (p_ >= end_ || *p_ != ':') return std::unexpected(SyntaxError("after object key"));
  ++p_;
  return true;
}

Status Reader::BeginArray() {
  SkipSpace();
  if (p_ >= end_ || *p_ != '[') return std::unexpected(SyntaxError("looking for beginning of array"));
  if (auto st = Enter(); !st) return st;
  ++p_;
  first_ += '1';
  return {};
}

Result<bool> Reader::NextElement() {
  SkipSpace();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    first_.pop_back();
    --depth_;
    return false;
  }
  // After a comma this returns true without looking further, so in [1,] it is the caller's read of
  // the next value that refuses the ']'.
  if (first_.back() == '0') {
    if (p_ >= end_ || *p_ != ',') return std::unexpected(SyntaxError("after array element"));
    ++p_;
  }
  first_.back() = '0';
  return true;
}

}  // namespace trelvix::json
