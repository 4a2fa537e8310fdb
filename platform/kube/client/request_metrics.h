#pragma once

// Hook for the rest_client_requests_total counter (by code, method and host). The metrics
// layer installs it; every finished HTTP attempt calls it. code is the HTTP status as text,
// or "<error>" when no response arrived.

#include <functional>
#include <string_view>

namespace trelvix::kube::client {

using RequestMetricsHook =
    std::function<void(std::string_view code, std::string_view method, std::string_view host)>;

// Process-wide hook used by connections that have none of their own. Thread-safe.
void SetRequestMetricsHook(RequestMetricsHook hook);

// Calls the process-wide hook, if any.
void RecordRequest(std::string_view code, std::string_view method, std::string_view host);

}  // namespace trelvix::kube::client
