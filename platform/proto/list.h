#pragma once

// List<T>: a list with a distinct absent state (absent, present and empty, present with
// elements). Any mutation makes the list present.

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace trelvix::proto {

template <class T>
class List {
 public:
  using value_type = T;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  List() = default;
  List(std::initializer_list<T> init) : v_(init), present_(true) {}
  explicit List(std::vector<T> v) : v_(std::move(v)), present_(true) {}
  List(const List&) = default;
  List(List&&) noexcept = default;
  List& operator=(const List&) = default;
  List& operator=(List&&) noexcept = default;
  // Written out, not defaulted: a defaulted destructor would be constexpr (as vector's is)
  // and clang would instantiate it where a holder's virtual destructor is defined, before a
  // message listed by a message of the same cycle is complete.
  ~List() {}  // NOLINT(modernize-use-equals-default)

  // Absent or present; an empty present list is not absent.
  bool IsNil() const { return !present_; }
  bool has_value() const { return present_; }
  void SetNil() {
    v_.clear();
    present_ = false;
  }
  // Makes the list present (and empty when it was absent).
  std::vector<T>& Ensure() {
    present_ = true;
    return v_;
  }

  const std::vector<T>& vec() const { return v_; }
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

  void push_back(T v) {
    present_ = true;
    v_.push_back(std::move(v));
  }
  template <class... A>
  T& emplace_back(A&&... a) {
    present_ = true;
    return v_.emplace_back(std::forward<A>(a)...);
  }
  void clear() {
    present_ = true;
    v_.clear();
  }
  void reserve(size_t n) { v_.reserve(n); }

  friend bool operator==(const List& a, const List& b) {
    return a.present_ == b.present_ && a.v_ == b.v_;
  }

 private:
  std::vector<T> v_;
  bool present_ = false;
};

}  // namespace trelvix::proto
