/*
 * Deletion and finalizer helpers that use only the ClientObject interface. GetFinalizers returns a
 * copy, so a change reaches the object only through SetFinalizers.
 */
#include "platform/kube/object.h"

#include <algorithm>

namespace trelvix::kube {

bool IsBeingDeleted(const ClientObject& obj) {
  auto ts = obj.GetDeletionTimestamp();
  return ts.has_value() && !ts->IsZero();
}

bool ContainsFinalizer(const ClientObject& obj, std::string_view finalizer) {
  auto f = obj.GetFinalizers();
  return std::find(f.begin(), f.end(), finalizer) != f.end();
}

bool AddFinalizer(ClientObject& obj, std::string_view finalizer) {
  auto f = obj.GetFinalizers();
  if (std::find(f.begin(), f.end(), finalizer) != f.end()) return false;
  f.emplace_back(finalizer);
  obj.SetFinalizers(std::move(f));
  return true;
}

bool RemoveFinalizer(ClientObject& obj, std::string_view finalizer) {
  auto f = obj.GetFinalizers();
  auto n = std::erase(f, finalizer);
  // Nothing matched, so the object is not written to at all.
  if (n == 0) return false;
  obj.SetFinalizers(std::move(f));
  return true;
}

}  // namespace trelvix::kube
