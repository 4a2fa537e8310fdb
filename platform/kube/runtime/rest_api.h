#pragma once

// The runtime's Api over the REST client of platform/kube/client.

#include <memory>

#include "platform/kube/client/connection.h"
#include "platform/kube/runtime/api.h"

namespace trelvix::kube::runtime {

// Also points the client's request hook at rest_client_requests_total.
std::shared_ptr<Api> NewRestApi(std::shared_ptr<client::Connection> connection);

}  // namespace trelvix::kube::runtime
