#include "apis/service/v1/register.h"

#include <mutex>

#include "apis/service/v1/cluster.pb.h"
#include "apis/service/v1/common.pb.h"
#include "apis/service/v1/endpoint.pb.h"
#include "apis/service/v1/instance.pb.h"
#include "apis/service/v1/node.pb.h"

namespace trelvix::apis::service::v1 {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    ErrorsCluster();
    ErrorsCommon();
    ErrorsEndpoint();
    ErrorsInstance();
    ErrorsNode();
    RegisterClusterProto();
    RegisterCommonProto();
    RegisterEndpointProto();
    RegisterInstanceProto();
    RegisterNodeProto();
  });
}

}  // namespace trelvix::apis::service::v1
