#pragma once

// Vec<T>: a contiguous sequence held through one pointer (8 bytes), with size and capacity in
// the heap block before the elements. A cached object holds thousands of small, mostly
// absent or short lists and maps; std::vector's three pointers (and std::map's tree nodes)
// cost more than their contents there.
//
// The pointer has three states, which List and Map use as their absent state: null (absent),
// the shared empty block (present, empty, no allocation) and an owned block. A Vec used on
// its own treats null as empty, and its copies and moves never produce null.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/proto/pool.h"

namespace trelvix::proto {

namespace detail {

struct VecHead {
  std::uint32_t size;
  std::uint32_t cap;
};

// The block of every present empty sequence; never written (its capacity is 0).
inline VecHead kEmptyVecHead{0, 0};

}  // namespace detail

template <class T>
class Vec {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  Vec() = default;
  Vec(std::initializer_list<T> init) { assign(init.begin(), init.end()); }
  explicit Vec(std::vector<T> v) {
    reserve(v.size());
    for (auto& e : v) emplace_back(std::move(e));
  }
  template <class It>
    requires(!std::is_integral_v<It>)
  Vec(It first, It last) {
    assign(first, last);
  }
  explicit Vec(size_type n) { resize(n); }
  Vec(const Vec& o) { assign(o.begin(), o.end()); }
  Vec(Vec&& o) noexcept : h_(o.h_ ? std::exchange(o.h_, Empty()) : Empty()) {}
  // Written out, not defaulted: see List.
  ~Vec() { Free(); }  // NOLINT(modernize-use-equals-default)
  Vec& operator=(const Vec& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  Vec& operator=(Vec&& o) noexcept {
    if (this != &o) {
      Free();
      h_ = o.h_ ? std::exchange(o.h_, Empty()) : Empty();
    }
    return *this;
  }
  Vec& operator=(std::initializer_list<T> init) {
    assign(init.begin(), init.end());
    return *this;
  }

  template <class It>
  void assign(It first, It last) {
    clear();
    if constexpr (std::is_base_of_v<std::forward_iterator_tag,
                                    typename std::iterator_traits<It>::iterator_category>) {
      reserve(static_cast<size_type>(std::distance(first, last)));
    }
    for (; first != last; ++first) emplace_back(*first);
  }

  size_type size() const { return h_ ? h_->size : 0; }
  size_type capacity() const { return h_ ? h_->cap : 0; }
  bool empty() const { return size() == 0; }
  T* data() { return h_ ? Data(h_) : nullptr; }
  const T* data() const { return h_ ? Data(h_) : nullptr; }

  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  T& operator[](size_type i) { return data()[i]; }
  const T& operator[](size_type i) const { return data()[i]; }
  T& at(size_type i) {
    if (i >= size()) throw std::out_of_range("Vec::at");
    return data()[i];
  }
  const T& at(size_type i) const {
    if (i >= size()) throw std::out_of_range("Vec::at");
    return data()[i];
  }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  template <class... A>
  T& emplace_back(A&&... a) {
    const size_type n = size();
    if (n == capacity()) {
      // The argument may live in this Vec: build the element before moving the old ones.
      Head* h = Allocate(Grown(n + 1));
      T* slot = Data(h) + n;
      ::new (static_cast<void*>(slot)) T(std::forward<A>(a)...);
      Relocate(h);
      h_ = h;
    } else {
      ::new (static_cast<void*>(Data(h_) + n)) T(std::forward<A>(a)...);
    }
    h_->size = static_cast<std::uint32_t>(n + 1);
    return Data(h_)[n];
  }
  void pop_back() {
    std::destroy_at(&back());
    --h_->size;
  }

  iterator insert(const_iterator pos, T v) {
    const size_type i = static_cast<size_type>(pos - begin());
    emplace_back(std::move(v));
    std::rotate(begin() + i, end() - 1, end());
    return begin() + i;
  }
  template <class... A>
  iterator emplace(const_iterator pos, A&&... a) {
    return insert(pos, T(std::forward<A>(a)...));
  }
  template <class It>
    requires(!std::is_integral_v<It>)
  iterator insert(const_iterator pos, It first, It last) {
    const size_type i = static_cast<size_type>(pos - begin());
    const size_type old = size();
    for (; first != last; ++first) emplace_back(*first);
    std::rotate(begin() + i, begin() + old, end());
    return begin() + i;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const size_type i = static_cast<size_type>(first - begin());
    const size_type k = static_cast<size_type>(last - first);
    if (k == 0) return begin() + i;
    T* e = std::move(begin() + i + k, end(), begin() + i);
    std::destroy(e, end());
    h_->size = static_cast<std::uint32_t>(size() - k);
    return begin() + i;
  }

  void clear() {
    if (h_ == nullptr || h_ == Empty()) {
      h_ = Empty();
      return;
    }
    std::destroy(begin(), end());
    h_->size = 0;
  }
  void reserve(size_type n) {
    if (h_ == nullptr) h_ = Empty();
    if (n <= capacity()) return;
    Head* h = Allocate(n);
    Relocate(h);
    h_ = h;
  }
  void shrink_to_fit() {
    if (h_ == nullptr || size() == capacity()) return;
    if (empty()) {
      Free();
      h_ = Empty();
      return;
    }
    Head* h = Allocate(size());
    Relocate(h);
    h_ = h;
  }
  void resize(size_type n) {
    reserve(n);
    while (size() > n) pop_back();
    while (size() < n) emplace_back();
  }
  void resize(size_type n, const T& v) {
    reserve(n);
    while (size() > n) pop_back();
    while (size() < n) emplace_back(v);
  }
  void swap(Vec& o) noexcept { std::swap(h_, o.h_); }

  // The elements as a std::vector, for interfaces that take one.
  std::vector<T> ToVector() const { return std::vector<T>(begin(), end()); }

  friend bool operator==(const Vec& a, const Vec& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  template <class U>
  friend class List;
  template <class V>
  friend class Map;
  template <class V>
  friend class FlatMap;

  using Head = detail::VecHead;

  static Head* Empty() { return &detail::kEmptyVecHead; }
  static constexpr std::size_t Offset() {
    return (sizeof(Head) + alignof(T) - 1) / alignof(T) * alignof(T);
  }
  static T* Data(Head* h) {
    return std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(h) + Offset()));
  }
  static const T* Data(const Head* h) {
    return std::launder(
        reinterpret_cast<const T*>(reinterpret_cast<const char*>(h) + Offset()));
  }
  // Small sequences grow one element at a time, so a decoded one holds no spare room; larger
  // ones by half.
  size_type Grown(size_type need) const {
    const size_type c = capacity();
    return std::max(need, c < 8 ? c + 1 : c + c / 2);
  }
  static Head* Allocate(size_type cap) {
    static_assert(alignof(T) <= pool::kGrain, "the block's alignment");
    if (cap > UINT32_MAX) throw std::length_error("Vec: too many elements");
    auto* h = static_cast<Head*>(pool::Allocate(Bytes(cap)));
    h->size = 0;
    h->cap = static_cast<std::uint32_t>(cap);
    return h;
  }
  static std::size_t Bytes(size_type cap) { return Offset() + cap * sizeof(T); }
  static void Deallocate(Head* h) { pool::Deallocate(h, Bytes(h->cap)); }
  // Moves the elements into `h` and frees the old block; h's size becomes the old size.
  void Relocate(Head* h) {
    const size_type n = size();
    if (n > 0) {
      std::uninitialized_move(begin(), end(), Data(h));
      std::destroy(begin(), end());
    }
    h->size = static_cast<std::uint32_t>(n);
    if (h_ != nullptr && h_ != Empty()) Deallocate(h_);
  }
  void Free() {
    if (h_ == nullptr || h_ == Empty()) return;
    std::destroy(begin(), end());
    Deallocate(h_);
    h_ = nullptr;
  }
  bool IsNull() const { return h_ == nullptr; }
  void SetNull() {
    Free();
    h_ = nullptr;
  }
  void SetPresent() {
    if (h_ == nullptr) h_ = Empty();
  }

  Head* h_ = Empty();
};

}  // namespace trelvix::proto
