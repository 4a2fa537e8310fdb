/*
 * Start-up goes through a once flag, so repeated or concurrent calls to Init register the package
 * a single time.
 */
#include "apis/task/v1/register.h"

#include <mutex>

#include "apis/task/v1/api.pb.h"

namespace trelvix::apis::task::v1 {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ErrorsApi();
    RegisterApiProto();
  });
}

}  // namespace trelvix::apis::task::v1
