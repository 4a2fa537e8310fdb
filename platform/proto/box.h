#pragma once

// Box<T>: an optional message held by reference. Copying a box copies the message, so a
// copy never shares storage with its source.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/proto/pool.h"

namespace trelvix::proto {

template <class T>
class Box {
 public:
  using value_type = T;

  // The members that destroy or copy a T are written out, not defaulted: a defaulted one
  // would be constexpr (as unique_ptr's are) and clang instantiates those at once, where T
  // may still be incomplete (a message boxed by a message declared before it). Written out
  // they are instantiated where used, after the generated header has defined every message.
  Box() = default;
  Box(std::nullptr_t) {}  // NOLINT: absent, as in `Box<T> b = nullptr;`
  explicit Box(T value) : p_(pool::New<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? pool::New<T>(*o.p_) : nullptr) {}
  Box(Box&& o) noexcept : p_(std::move(o.p_)) {}
  ~Box() {}  // NOLINT(modernize-use-equals-default): see above
  Box& operator=(const Box& o) {
    if (this != &o) p_.reset(o.p_ ? pool::New<T>(*o.p_) : nullptr);
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    p_ = std::move(o.p_);
    return *this;
  }
  Box& operator=(std::nullptr_t) {
    p_.reset();
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }

  T* get() { return p_.get(); }
  const T* get() const { return p_.get(); }
  T& operator*() { return *Checked(); }
  const T& operator*() const { return *Checked(); }
  T* operator->() { return Checked(); }
  const T* operator->() const { return Checked(); }

  // A fresh empty value, replacing what the box held.
  T& emplace() {
    p_.reset(pool::New<T>());
    return *p_;
  }
  // The held value, created empty when absent.
  T& Ensure() {
    if (!p_) p_.reset(pool::New<T>());
    return *p_;
  }
  void reset() { p_.reset(); }

  // Reads of an absent message give the zero value, as accessors of a nil message do.
  const T& OrEmpty() const {
    static const T kEmpty{};
    return p_ ? *p_ : kEmpty;
  }

  // The deep copy; absent stays absent.
  Box DeepCopy() const { return *this; }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  T* Checked() const {
    if (!p_) std::abort();  // dereferencing an absent message is a programming error
    return p_.get();
  }
  struct Deleter {
    void operator()(T* p) const noexcept { pool::Delete(p); }
  };
  std::unique_ptr<T, Deleter> p_;
};

template <class T, class... Args>
Box<T> MakeBox(Args&&... args) {
  return Box<T>(T{std::forward<Args>(args)...});
}

}  // namespace trelvix::proto
