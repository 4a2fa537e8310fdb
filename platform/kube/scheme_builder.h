#pragma once

// Collects a package's registration steps and applies them to a Scheme in order.
//
//   const kube::GroupVersion kGroupVersion{"example.io", "v1"};
//   kube::SchemeBuilder& Builder() { static kube::SchemeBuilder b(kGroupVersion); return b; }
//   void Init() { Builder().RegisterKinds<Divoz, DivozList>(); }   // from the package init
//   Status AddToScheme(kube::Scheme& s) { return Builder().AddToScheme(s); }

#include <functional>
#include <memory>
#include <vector>

#include "platform/base/error.h"
#include "platform/kube/group_version.h"
#include "platform/kube/scheme.h"

namespace trelvix::kube {

using RegistrationFunc = std::function<trelvix::Status(Scheme&)>;

class SchemeBuilder {
 public:
  explicit SchemeBuilder(GroupVersion gv) : gv_(std::make_shared<GroupVersion>(std::move(gv))) {}

  const GroupVersion& GetGroupVersion() const { return *gv_; }

  void Register(RegistrationFunc fn) { steps_.push_back(std::move(fn)); }

  // One step: the kinds under the builder's group version (read when the step runs), then
  // the platform's common types of that group version.
  template <typename... Ts>
  void RegisterKinds() {
    Register([gv = gv_](Scheme& s) -> trelvix::Status {
      if (auto st = s.AddKnownTypes<Ts...>(*gv); !st) return st;
      return AddCommonTypes(s, *gv);
    });
  }

  // Runs the steps in order; stops at and returns the first error.
  trelvix::Status AddToScheme(Scheme& scheme) const {
    for (const auto& step : steps_) {
      if (auto st = step(scheme); !st) return st;
    }
    return {};
  }

  size_t StepCount() const { return steps_.size(); }

 private:
  std::shared_ptr<const GroupVersion> gv_;
  std::vector<RegistrationFunc> steps_;
};

}  // namespace trelvix::kube
