#pragma once

// Paths from the root of the object under validation down to one field, and their rendered
// form (".spec.clusters[1].name"). A path is never changed in place: every extension is a
// new path, so a check cannot disturb the path its caller goes on using.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace trelvix::validate {

class Path {
 public:
  Path() = default;
  Path(std::initializer_list<std::string_view> elems) : elems_(elems.begin(), elems.end()) {}
  explicit Path(std::vector<std::string> elems) : elems_(std::move(elems)) {}

  // A new path with `elem` appended.
  Path operator+(std::string_view elem) const {
    Path p = *this;
    p.elems_.emplace_back(elem);
    return p;
  }

  const std::vector<std::string>& elems() const { return elems_; }
  bool empty() const { return elems_.empty(); }
  friend bool operator==(const Path&, const Path&) = default;

 private:
  std::vector<std::string> elems_;
};

// "." followed by the elements joined by "."; the empty path renders as ".". Elements are
// written as they are, map keys holding points or brackets included.
std::string Join(const Path& path);

// The path of entry `index` of the list whose label ends `path`: the first "[]" of the last
// element carries the index ("clusters[]" becomes "clusters[3]"). A last element without
// "[]" is copied unchanged; the empty path is returned unchanged.
Path LocalPath(const Path& path, std::size_t index);

}  // namespace trelvix::validate
