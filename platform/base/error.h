#pragma once

// Failures are values. An Error carries its full text, an optional cause (the error it
// wraps), an optional sentinel identity for Is() tests and optional typed details that
// As<T>() finds anywhere along the cause chain.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace trelvix {

// Base of typed error details (an API status, an exit code, ...). Found with Error::As<T>.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text) : rep_(std::make_shared<Rep>()) { rep_->text = std::move(text); }

  // A sentinel: an error whose identity other errors can be tested against with Is().
  static Error Sentinel(std::string text) {
    Error e(std::move(text));
    e.rep_->sentinel = e.rep_.get();
    return e;
  }

  // An error whose text is `text` and which wraps `cause` (the text should already hold the
  // cause's text where wanted, as with a "%w" verb).
  static Error Wrap(std::string text, const Error& cause) {
    Error e(std::move(text));
    e.rep_->cause = cause.rep_;
    return e;
  }

  // "context: cause text", wrapping cause.
  static Error Context(std::string_view context, const Error& cause) {
    return Wrap(fmt::format("{}: {}", context, cause.What()), cause);
  }

  // An error carrying typed details.
  static Error WithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail) {
    Error e(std::move(text));
    e.rep_->detail = std::move(detail);
    return e;
  }

  const std::string& What() const { return rep_->text; }

  // True when this error or any error it wraps is (or was made from) the sentinel.
  bool Is(const Error& sentinel) const {
    const void* id = sentinel.rep_->sentinel;
    if (id == nullptr) return false;
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (r->sentinel == id) return true;
    }
    return false;
  }

  // The first detail of type T along the cause chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(r->detail.get())) return d;
    }
    return nullptr;
  }

  // Wraps a sentinel so the result is still recognised by Is(sentinel) but has its own text.
  static Error Derived(std::string text, const Error& sentinel) { return Wrap(std::move(text), sentinel); }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const ErrorDetail> detail;
    const void* sentinel = nullptr;
  };
  std::shared_ptr<Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace trelvix
