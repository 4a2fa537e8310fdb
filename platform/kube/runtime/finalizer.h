#pragma once

// Finalizer helpers for any object with GetFinalizers/SetFinalizers. Each returns whether
// the list changed, so the caller knows whether an update is due.

#include <algorithm>
#include <string>
#include <vector>

namespace trelvix::kube::runtime {

template <typename Object>
bool ContainsFinalizer(const Object& o, const std::string& finalizer) {
  const auto& f = o.GetFinalizers();
  return std::find(f.begin(), f.end(), finalizer) != f.end();
}

// Appends the finalizer unless it is there already.
template <typename Object>
bool AddFinalizer(Object& o, const std::string& finalizer) {
  if (ContainsFinalizer(o, finalizer)) return false;
  std::vector<std::string> f(o.GetFinalizers().begin(), o.GetFinalizers().end());
  f.push_back(finalizer);
  o.SetFinalizers(std::move(f));
  return true;
}

// Removes every copy of the finalizer, keeping the order of the others.
template <typename Object>
bool RemoveFinalizer(Object& o, const std::string& finalizer) {
  std::vector<std::string> f(o.GetFinalizers().begin(), o.GetFinalizers().end());
  auto end = std::remove(f.begin(), f.end(), finalizer);
  if (end == f.end()) return false;
  f.erase(end, f.end());
  o.SetFinalizers(std::move(f));
  return true;
}

}  // namespace trelvix::kube::runtime
