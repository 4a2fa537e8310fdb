/*
 * Turns option structs into the query part of a request path. Each builder adds its parameters in
 * a fixed order to one accumulator, which picks the separator and encodes the value, and then
 * takes the finished string. With nothing added the result is empty, so callers can append it to a
 * path unconditionally.
 */
#include "platform/kube/client/options.h"

#include <fmt/format.h>

namespace trelvix::kube::client {
namespace {

class Query {
 public:
  void Add(std::string_view key, std::string_view value) {
    out_ += out_.empty() ? '?' : '&';
    out_ += key;
    out_ += '=';
    out_ += QueryEscape(value);
  }
  void AddIf(std::string_view key, std::string_view value) {
    if (!value.empty()) Add(key, value);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes of 0x80 and up positive, so c >> 4 stays within kHex: 0xC3 gives
  // %C3.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ListQuery(const ListOptions& o, bool watch) {
  Query q;
  if (watch) q.Add("watch", "true");
  q.AddIf("labelSelector", o.label_selector);
  q.AddIf("fieldSelector", o.field_selector);
  q.AddIf("resourceVersion", o.resource_version);
  q.AddIf("resourceVersionMatch", o.resource_version_match);
  // Paging applies to lists only; a watch drops limit and continue even when they are set.
  if (!watch) {
    if (o.limit > 0) q.Add("limit", std::to_string(o.limit));
    q.AddIf("continue", o.continue_token);
  }
  // An explicit 0 is still sent; only an unset value is left out.
  if (o.timeout_seconds) q.Add("timeoutSeconds", std::to_string(*o.timeout_seconds));
  if (watch && o.allow_watch_bookmarks) q.Add("allowWatchBookmarks", "true");
  return q.Take();
}

std::string GetQuery(const GetOptions& o) {
  Query q;
  q.AddIf("resourceVersion", o.resource_version);
  return q.Take();
}

std::string WriteQuery(const WriteOptions& o) {
  Query q;
  for (const auto& d : o.dry_run) q.Add("dryRun", d);
  q.AddIf("fieldManager", o.field_manager);
  return q.Take();
}

}  // namespace trelvix::kube::client
