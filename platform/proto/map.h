#pragma once

// Map<V>: a map from text keys (Text), ordered by key (byte order), with a distinct absent state.
// Stored as one sorted Vec of (key, value) pairs: the maps of a record hold a few entries, for
// which a sorted array is smaller than tree nodes and as fast to search. Inserting or erasing
// moves the later entries, so references into a map last only until its next insertion or
// erasure.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/proto/text_value.h"
#include "platform/proto/vec.h"

namespace trelvix::proto {

// The sorted storage of a Map, with the members of std::map that our code uses.
template <class V>
class FlatMap {
 public:
  using key_type = Text;
  using mapped_type = V;
  using value_type = std::pair<Text, V>;
  using iterator = value_type*;
  using const_iterator = const value_type*;
  using size_type = std::size_t;

  FlatMap() = default;
  FlatMap(std::initializer_list<std::pair<const Text, V>> init) {
    for (const auto& [k, v] : init) emplace(k, v);
  }
  // The first value of a repeated key is kept, as std::map does.
  template <class It>
  FlatMap(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  size_type size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  const_iterator cbegin() const { return v_.begin(); }
  const_iterator cend() const { return v_.end(); }
  auto rbegin() { return v_.rbegin(); }
  auto rend() { return v_.rend(); }
  auto rbegin() const { return v_.rbegin(); }
  auto rend() const { return v_.rend(); }

  iterator lower_bound(std::string_view k) { return Lower(k); }
  const_iterator lower_bound(std::string_view k) const {
    return const_cast<FlatMap*>(this)->Lower(k);
  }
  iterator find(std::string_view k) {
    iterator it = Lower(k);
    return it != end() && it->first == k ? it : end();
  }
  const_iterator find(std::string_view k) const { return const_cast<FlatMap*>(this)->find(k); }
  size_type count(std::string_view k) const { return find(k) == end() ? 0 : 1; }
  bool contains(std::string_view k) const { return find(k) != end(); }
  V& at(std::string_view k) {
    iterator it = find(k);
    if (it == end()) throw std::out_of_range("map::at");
    return it->second;
  }
  const V& at(std::string_view k) const { return const_cast<FlatMap*>(this)->at(k); }

  V& operator[](std::string_view k) { return try_emplace(Text(k)).first->second; }

  template <class... A>
  std::pair<iterator, bool> try_emplace(Text k, A&&... a) {
    iterator it = Lower(k);
    if (it != end() && it->first == k) return {it, false};
    return {Insert(it, value_type(std::move(k), V(std::forward<A>(a)...))), true};
  }
  template <class K, class... A>
  std::pair<iterator, bool> emplace(K&& k, A&&... a) {
    return try_emplace(Text(std::forward<K>(k)), std::forward<A>(a)...);
  }
  std::pair<iterator, bool> insert(value_type e) {
    iterator it = Lower(e.first);
    if (it != end() && it->first == e.first) return {it, false};
    return {Insert(it, std::move(e)), true};
  }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(Text k, M&& v) {
    iterator it = Lower(k);
    if (it != end() && it->first == k) {
      it->second = std::forward<M>(v);
      return {it, false};
    }
    return {Insert(it, value_type(std::move(k), V(std::forward<M>(v)))), true};
  }
  size_type erase(std::string_view k) {
    iterator it = find(k);
    if (it == end()) return 0;
    v_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return v_.erase(it); }
  void clear() { v_.clear(); }
  void reserve(size_type n) { v_.reserve(n); }

  // Building from keys in any order: append them all, then sort once. Insertion key by key
  // moves the later entries every time, which is quadratic when keys do not come in order.
  // Between the appends and the sort the map is out of order and must not be searched.
  template <class M>
  void append_unsorted(Text k, M&& v) {
    v_.emplace_back(std::move(k), V(std::forward<M>(v)));
  }
  // Of byte-equal keys the one appended last stays, as insert_or_assign key by key leaves it.
  void sort_last_wins() { SortAppended(/*last_wins=*/true); }
  // Of byte-equal keys the first stays, as emplace or insert key by key leaves it.
  void sort_first_wins() { SortAppended(/*last_wins=*/false); }
  void swap(FlatMap& o) noexcept { v_.swap(o.v_); }

  friend bool operator==(const FlatMap& a, const FlatMap& b) { return a.v_ == b.v_; }

 private:
  template <class U>
  friend class Map;

  iterator Lower(std::string_view k) {
    // Keys mostly arrive in order (every encoding writes them sorted): try the end first.
    if (v_.empty() || v_.back().first < k) return end();
    return std::lower_bound(begin(), end(), k,
                            [](const value_type& e, std::string_view key) { return e.first < key; });
  }
  void SortAppended(bool last_wins) {
    const size_type n = v_.size();
    bool in_order = true;
    for (size_type i = 1; in_order && i < n; ++i)
      in_order = v_[i - 1].first.view() < v_[i].first.view();
    if (in_order) return;
    // Sorted by position so that each entry moves once, and equal keys keep their order.
    std::vector<size_type> order(n);
    for (size_type i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [this](size_type a, size_type b) {
      const int c = v_[a].first.view().compare(v_[b].first.view());
      return c != 0 ? c < 0 : a < b;
    });
    Vec<value_type> sorted;
    sorted.reserve(n);
    for (size_type k = 0; k < n; ++k) {
      // Compared with the next entry, still in place, or the last one kept (moved ones
      // are empty).
      const std::string_view key = v_[order[k]].first.view();
      if (last_wins ? k + 1 < n && v_[order[k + 1]].first.view() == key
                    : !sorted.empty() && sorted.back().first.view() == key)
        continue;
      sorted.emplace_back(std::move(v_[order[k]]));
    }
    v_ = std::move(sorted);
  }
  iterator Insert(iterator pos, value_type e) {
    if (pos == end()) {
      v_.emplace_back(std::move(e));
      return end() - 1;
    }
    return v_.insert(pos, std::move(e));
  }

  Vec<value_type> v_;
};

template <class V>
class Map {
 public:
  using mapped_type = V;
  using Storage = FlatMap<V>;
  using value_type = typename Storage::value_type;
  using iterator = typename Storage::iterator;
  using const_iterator = typename Storage::const_iterator;

  Map() { m_.v_.h_ = nullptr; }
  Map(std::initializer_list<std::pair<const Text, V>> init) : m_(init) {}
  Map(const Map& o) {
    if (o.IsNil()) m_.v_.h_ = nullptr;
    else m_ = o.m_;
  }
  Map(Map&& o) noexcept {
    if (o.IsNil()) m_.v_.h_ = nullptr;
    else m_.swap(o.m_);
  }
  Map& operator=(const Map& o) {
    if (this == &o) return *this;
    if (o.IsNil()) m_.v_.SetNull();
    else m_ = o.m_;
    return *this;
  }
  Map& operator=(Map&& o) noexcept {
    if (this == &o) return *this;
    if (o.IsNil()) m_.v_.SetNull();
    else m_.v_ = std::move(o.m_.v_);
    return *this;
  }
  ~Map() {}  // NOLINT(modernize-use-equals-default): see List

  bool IsNil() const { return m_.v_.IsNull(); }
  bool has_value() const { return !IsNil(); }
  void SetNil() { m_.v_.SetNull(); }
  Storage& Ensure() {
    m_.v_.SetPresent();
    return m_;
  }

  const Storage& map() const { return m_; }
  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  iterator begin() { return m_.begin(); }
  iterator end() { return m_.end(); }
  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }
  auto rbegin() const { return m_.rbegin(); }
  auto rend() const { return m_.rend(); }
  iterator find(std::string_view k) { return m_.find(k); }
  const_iterator find(std::string_view k) const { return m_.find(k); }
  size_t count(std::string_view k) const { return m_.count(k); }

  V& operator[](std::string_view k) { return m_[k]; }
  void insert_or_assign(Text k, V v) { m_.insert_or_assign(std::move(k), std::move(v)); }
  size_t erase(std::string_view k) { return m_.erase(k); }

  friend bool operator==(const Map& a, const Map& b) {
    return a.IsNil() == b.IsNil() && a.m_ == b.m_;
  }

 private:
  Storage m_;
};

}  // namespace trelvix::proto
