/*
 * Builds the package's group version and scheme builder as function-local statics on first use, so
 * neither depends on the order of static initialisers. Init runs its steps once, even when threads
 * race to call it, and binds the function that AddToScheme looks up. Until then that function is
 * empty and AddToScheme returns an error instead of calling it.
 */
#include "apis/orvel/v1alpha1/register.h"

#include <functional>
#include <mutex>

#include "apis/orvel/v1alpha1/operation.pb.h"

namespace trelvix::apis::orvel::v1alpha1 {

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
  if (!fn) return Fail("orvel.corvane.io/v1alpha1: AddToScheme called before Init");
  return fn(scheme);
}

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    SchemeBuilder();
    BoundAddToScheme() = [](kube::Scheme& s) { return SchemeBuilder().AddToScheme(s); };
    ErrorsOperation();
    RegisterOperationProto();
    SchemeBuilder().RegisterKinds<Operation, OperationList>();
  });
}

}  // namespace trelvix::apis::orvel::v1alpha1
