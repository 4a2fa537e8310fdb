#pragma once

// Map<V>: a map from text, ordered by key (byte order), with a distinct absent state.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace trelvix::proto {

template <class V>
class Map {
 public:
  using mapped_type = V;
  using Storage = std::map<std::string, V, std::less<>>;
  using iterator = typename Storage::iterator;
  using const_iterator = typename Storage::const_iterator;

  Map() = default;
  Map(std::initializer_list<std::pair<const std::string, V>> init) : m_(init), present_(true) {}

  bool IsNil() const { return !present_; }
  bool has_value() const { return present_; }
  void SetNil() {
    m_.clear();
    present_ = false;
  }
  Storage& Ensure() {
    present_ = true;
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

  V& operator[](std::string_view k) {
    present_ = true;
    auto it = m_.find(k);
    if (it == m_.end()) it = m_.emplace(std::string(k), V{}).first;
    return it->second;
  }
  void insert_or_assign(std::string k, V v) {
    present_ = true;
    m_.insert_or_assign(std::move(k), std::move(v));
  }
  size_t erase(std::string_view k) {
    auto it = m_.find(k);
    if (it == m_.end()) return 0;
    m_.erase(it);
    return 1;
  }

  friend bool operator==(const Map& a, const Map& b) {
    return a.present_ == b.present_ && a.m_ == b.m_;
  }

 private:
  Storage m_;
  bool present_ = false;
};

}  // namespace trelvix::proto
