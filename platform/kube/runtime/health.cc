/*
 * Keeps named checks and turns a request into a status code and body, for all checks together or
 * for one by name. The map of checks is shared under mu_, but the checks run on copies after the
 * lock is released, so a slow check does not block registration or other requests.
 */
#include "platform/kube/runtime/health.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace trelvix::kube::runtime {

Status Ping() { return {}; }

Status HealthChecks::Add(const std::string& name, Checker check) {
  if (name.empty() || name.find('/') != std::string::npos) return Failf("invalid {} check name {:?}", endpoint_, name);
  if (!check) return Failf("{} check {} has no function", endpoint_, name);
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, so a duplicate name fails and the first check stays in
  // force.
  if (!checks_.emplace(name, std::move(check)).second) return Failf("{} check {} already added", endpoint_, name);
  return {};
}

HealthAnswer HealthChecks::Aggregate(const std::multimap<std::string, std::string>& query) const {
  std::set<std::string> excluded;
  auto [from, to] = query.equal_range("exclude");
  for (auto it = from; it != to; ++it) excluded.insert(it->second);
  bool verbose = query.count("verbose") > 0;

  std::map<std::string, Checker> checks;
  {
    std::lock_guard lock(mu_);
    checks = checks_;
  }
  struct Part {
    std::string name;
    bool ok;
    bool excluded;
  };
  std::vector<Part> parts;
  bool failed = false;
  for (const auto& [name, check] : checks) {  // map order: sorted by name
    // Erasing each match leaves in excluded only the names that fit no check, which the warning
    // below lists. An excluded check is not run and cannot fail the answer.
    if (excluded.erase(name) > 0) {
      parts.push_back({name, true, true});
      continue;
    }
    bool ok = static_cast<bool>(check());
    // The loop goes on after a failure, so the body covers every check.
    failed = failed || !ok;
    parts.push_back({name, ok, false});
  }
  if (checks.empty()) parts.push_back({"ping", true, false});

  HealthAnswer a;
  a.code = failed ? 500 : 200;
  if (!failed && !verbose) {
    a.body = "ok";
    return a;
  }
  for (const auto& p : parts) {
    if (p.excluded) a.body += fmt::format("[+]{} excluded: ok\n", p.name);
    else if (p.ok) a.body += fmt::format("[+]{} ok\n", p.name);
    // The reason stays private: the endpoint is public, the named sub-path tells more.
    else a.body += fmt::format("[-]{} failed: reason withheld\n", p.name);
  }
  if (!excluded.empty()) {
    std::string names;
    for (const auto& n : excluded) names += (names.empty() ? "" : ", ") + fmt::format("{:?}", n);
    a.body += fmt::format("warn: some health checks cannot be excluded: no matches for {}\n", names);
  }
  a.body += fmt::format("{} check {}\n", endpoint_, failed ? "failed" : "passed");
  return a;
}

HealthAnswer HealthChecks::One(std::string_view name) const {
  Checker check;
  {
    std::lock_guard lock(mu_);
    auto it = checks_.find(std::string(name));
    if (it == checks_.end()) {
      // Matches the ping line Aggregate shows when nothing is registered; once any check is added,
      // ping must be registered itself.
      if (name == "ping" && checks_.empty()) return {200, "ok"};
      return {404, "404 page not found\n"};
    }
    check = it->second;
  }
  auto r = check();
  if (!r) return {500, fmt::format("internal server error: {}\n", r.error().What())};
  return {200, "ok"};
}

}  // namespace trelvix::kube::runtime
