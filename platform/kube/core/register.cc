/*
 * Registers under a function-local once_flag, so concurrent callers wait for the first call to
 * finish and later ones do nothing.
 */
#include "platform/kube/core/register.h"

#include <mutex>

#include "platform/kube/core/core.pb.h"
#include "platform/kube/meta/register.h"

namespace trelvix::kube::core::v1 {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::trelvix::kube::meta::v1::Init();
    ErrorsCore();
    RegisterCoreProto();
  });
}

}  // namespace trelvix::kube::core::v1
