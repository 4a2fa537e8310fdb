/*
 * Builds the package's registration from function-local statics, each created on first use, so no
 * caller depends on static initialisation order. AddToScheme goes through a function slot that is
 * empty until Init fills it. Init must therefore come first, and a call before it gets an error.
 */
#include "apis/updatablepod/v1/register.h"

#include <functional>
#include <mutex>
#include <string>

#include "apis/updatablepod/v1/updatable_pod.h"
#include "apis/updatablepod/v1/validation.h"

namespace trelvix::apis::updatablepod::v1 {

namespace {

std::function<Status(kube::Scheme&)>& BoundAddToScheme() {
  static std::function<Status(kube::Scheme&)> fn;
  return fn;
}

}  // namespace

const kube::GroupVersion& SchemeGroupVersion() {
  static const kube::GroupVersion gv{std::string(kGroupName), std::string(kVersion)};
  return gv;
}

kube::SchemeBuilder& SchemeBuilder() {
  static kube::SchemeBuilder builder(SchemeGroupVersion());
  return builder;
}

Status AddToScheme(kube::Scheme& scheme) {
  const auto& fn = BoundAddToScheme();
  if (!fn) return Fail("orvel.corvane.io/v1 (updatable pod): AddToScheme called before Init");
  return fn(scheme);
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    BoundAddToScheme() = [](kube::Scheme& s) { return SchemeBuilder().AddToScheme(s); };
    ErrNoValidatorRegistered();
    // The builder gains a step here, so the once flag keeps a repeated Init from adding the kinds
    // twice.
    SchemeBuilder().RegisterKinds<UpdatablePod, UpdatablePodList>();
  });
}

}  // namespace trelvix::apis::updatablepod::v1
