/*
 * Registers five schemas once per process, in two passes over the same order: first the Errors
 * functions, then the Register functions.
 */
#include "platform/kube/meta/register.h"

#include <mutex>

#include "platform/kube/meta/carriers.pb.h"
#include "platform/kube/meta/generated.pb.h"
#include "platform/kube/meta/intstr.pb.h"
#include "platform/kube/meta/resource.pb.h"
#include "platform/kube/meta/runtime.pb.h"

namespace trelvix::kube::meta::v1 {

void Init() {
  static std::once_flag once;
  // Concurrent callers wait here until the first run ends. If that run throws, the flag stays
  // unset and a later call runs it again.
  std::call_once(once, [] {
    carrier::ErrorsCarriers();
    ErrorsGenerated();
    ::trelvix::kube::carrier::intstr::ErrorsIntstr();
    ::trelvix::kube::carrier::resource::ErrorsResource();
    ::trelvix::kube::apiruntime::ErrorsRuntime();
    carrier::RegisterCarriersProto();
    RegisterGeneratedProto();
    ::trelvix::kube::carrier::intstr::RegisterIntstrProto();
    ::trelvix::kube::carrier::resource::RegisterResourceProto();
    ::trelvix::kube::apiruntime::RegisterRuntimeProto();
  });
}

}  // namespace trelvix::kube::meta::v1
