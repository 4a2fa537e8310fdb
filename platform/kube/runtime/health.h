#pragma once

// Health and readiness checks served as /healthz and /readyz: the aggregate answers "ok"
// (or, with ?verbose, one "[+]name ok" line per check and "<endpoint> check passed"); a
// failing check makes it 500 with "[-]name failed: reason withheld"; /<endpoint>/<name>
// runs one check. ?exclude=name skips a check.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::kube::runtime {

using Checker = std::function<Status()>;

// Always healthy.
Status Ping();

struct HealthAnswer {
  int code = 200;
  std::string body;
};

class HealthChecks {
 public:
  // endpoint: "readyz" or "healthz"; it names the summary line.
  explicit HealthChecks(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  // Names must be unique and non-empty and free of "/".
  Status Add(const std::string& name, Checker check);

  // The aggregate; query: the request's parameters (verbose, exclude).
  HealthAnswer Aggregate(const std::multimap<std::string, std::string>& query) const;
  // One check by name; 404 for an unknown one.
  HealthAnswer One(std::string_view name) const;

 private:
  std::string endpoint_;
  mutable std::mutex mu_;
  std::map<std::string, Checker> checks_;
};

}  // namespace trelvix::kube::runtime
