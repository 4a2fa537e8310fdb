#pragma once

// Stand-ins for the platform's common types that every group version registers. Nothing
// here serialises them; they give the type registry the types and kind names it expects.

#include <memory>
#include <string>

#include "platform/kube/object.h"

namespace trelvix::kube::common {

// A bare object with only type metadata.
template <typename Derived>
class TypeOnlyObject : public RuntimeObject {
 public:
  std::string GetAPIVersion() const override { return api_version_; }
  std::string GetKind() const override { return kind_; }
  void SetAPIVersion(std::string v) override { api_version_ = std::move(v); }
  void SetKind(std::string v) override { kind_ = std::move(v); }
  std::unique_ptr<RuntimeObject> DeepCopyObject() const override {
    return std::make_unique<Derived>(static_cast<const Derived&>(*this));
  }

 private:
  std::string api_version_, kind_;
};

#define TRELVIX_KUBE_COMMON_TYPE(Name)               \
  struct Name : TypeOnlyObject<Name> {               \
    static constexpr std::string_view kKind = #Name; \
  };

TRELVIX_KUBE_COMMON_TYPE(WatchEvent)
TRELVIX_KUBE_COMMON_TYPE(ListOptions)
TRELVIX_KUBE_COMMON_TYPE(GetOptions)
TRELVIX_KUBE_COMMON_TYPE(DeleteOptions)
TRELVIX_KUBE_COMMON_TYPE(CreateOptions)
TRELVIX_KUBE_COMMON_TYPE(UpdateOptions)
TRELVIX_KUBE_COMMON_TYPE(PatchOptions)
TRELVIX_KUBE_COMMON_TYPE(Status)
TRELVIX_KUBE_COMMON_TYPE(APIVersions)
TRELVIX_KUBE_COMMON_TYPE(APIGroupList)
TRELVIX_KUBE_COMMON_TYPE(APIGroup)
TRELVIX_KUBE_COMMON_TYPE(APIResourceList)

#undef TRELVIX_KUBE_COMMON_TYPE

// The watch event's internal form, registered as WatchEvent under the internal version.
struct InternalEvent : TypeOnlyObject<InternalEvent> {
  static constexpr std::string_view kKind = "WatchEvent";
};

}  // namespace trelvix::kube::common
