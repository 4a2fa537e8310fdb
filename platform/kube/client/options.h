#pragma once

// Query options of API requests and their URL encoding.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trelvix::kube::client {

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;
  std::string resource_version_match;
  int64_t limit = 0;
  std::string continue_token;
  // Watch only.
  std::optional<int64_t> timeout_seconds;
  bool allow_watch_bookmarks = false;
};

struct GetOptions {
  std::string resource_version;
};

// Create, update and patch.
struct WriteOptions {
  std::vector<std::string> dry_run;  // "All"
  std::string field_manager;
};

// "?a=b&c=d" or "". Values are percent-encoded.
std::string ListQuery(const ListOptions& options, bool watch);
std::string GetQuery(const GetOptions& options);
std::string WriteQuery(const WriteOptions& options);

// Percent-encodes a query value (RFC 3986 unreserved characters are kept).
std::string QueryEscape(std::string_view value);

}  // namespace trelvix::kube::client
