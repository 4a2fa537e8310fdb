#pragma once

// List<T>: a list with a distinct absent state (absent, present and empty, present with
// elements). Any mutation makes the list present. One pointer wide: absent is a null Vec.

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/proto/vec.h"

namespace trelvix::proto {

template <class T>
class List {
 public:
  using value_type = T;
  using Storage = Vec<T>;
  using iterator = typename Storage::iterator;
  using const_iterator = typename Storage::const_iterator;

  List() { v_.h_ = nullptr; }
  List(std::initializer_list<T> init) : v_(init) {}
  explicit List(std::vector<T> v) : v_(std::move(v)) {}
  List(const List& o) {
    if (o.IsNil()) v_.h_ = nullptr;
    else v_ = o.v_;
  }
  List(List&& o) noexcept : v_() {
    if (o.IsNil()) v_.h_ = nullptr;
    else v_.swap(o.v_);
  }
  List& operator=(const List& o) {
    if (this == &o) return *this;
    if (o.IsNil()) v_.SetNull();
    else v_ = o.v_;
    return *this;
  }
  List& operator=(List&& o) noexcept {
    if (this == &o) return *this;
    if (o.IsNil()) v_.SetNull();
    else v_ = std::move(o.v_);
    return *this;
  }
  // Written out, not defaulted: a defaulted destructor would be constexpr and clang would
  // instantiate it where a holder's virtual destructor is defined, before a message listed
  // by a message of the same cycle is complete.
  ~List() {}  // NOLINT(modernize-use-equals-default)

  // Absent or present; an empty present list is not absent.
  bool IsNil() const { return v_.IsNull(); }
  bool has_value() const { return !v_.IsNull(); }
  void SetNil() { v_.SetNull(); }
  // Makes the list present (and empty when it was absent).
  Storage& Ensure() {
    v_.SetPresent();
    return v_;
  }

  const Storage& vec() const { return v_; }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  T& operator[](size_t i) { return v_[i]; }
  const T& operator[](size_t i) const { return v_[i]; }
  T& back() { return v_.back(); }
  const T& back() const { return v_.back(); }
  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }

  void push_back(T v) { v_.emplace_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    return v_.emplace_back(std::forward<A>(a)...);
  }
  void clear() { v_.clear(); }
  // A hint only: an absent list stays absent.
  void reserve(size_t n) {
    if (!IsNil()) v_.reserve(n);
  }

  friend bool operator==(const List& a, const List& b) {
    return a.IsNil() == b.IsNil() && a.v_ == b.v_;
  }

 private:
  Storage v_;
};

}  // namespace trelvix::proto
