/*
 * Converts between API identifiers and their text forms by splitting and joining strings, without
 * checking that a group, version or kind exists. Slash-separated text goes through
 * GroupVersion::Parse, which ReadJSON and FromAPIVersionAndKind reuse, so the one-slash rule for
 * reading lives there. Dotted names are split by GroupKind and GroupResource, whose parsers report
 * no errors. The With methods copy fields into a wider identifier.
 */
#include "platform/kube/group_version.h"

#include <algorithm>

#include "platform/base/nlohmann_json.h"

namespace trelvix::kube {

// The slash count picks the form: "v1" fills only Version, "apps/v1" fills both, and "/v1" or
// "v1/" leaves one side empty.
Result<GroupVersion> GroupVersion::Parse(std::string_view text) {
  if (text.empty() || text == "/") return GroupVersion{};
  switch (std::count(text.begin(), text.end(), '/')) {
    case 0:
      return GroupVersion{"", std::string(text)};
    case 1: {
      size_t i = text.find('/');
      return GroupVersion{std::string(text.substr(0, i)), std::string(text.substr(i + 1))};
    }
    default:
      return Failf("unexpected GroupVersion string: {}", text);
  }
}

std::string GroupVersion::String() const {
  if (Group.empty()) return Version;
  return Group + "/" + Version;
}

GroupVersionKind GroupVersion::WithKind(std::string_view kind) const {
  return {Group, Version, std::string(kind)};
}

GroupVersionResource GroupVersion::WithResource(std::string_view resource) const {
  return {Group, Version, std::string(resource)};
}

// Checks the joined text, not the fields: Group "a/b" with Version "v1" joins to "a/b/v1", which
// Parse would refuse on the way back.
Result<std::string> GroupVersion::ToJSON() const {
  std::string s = String();
  if (std::count(s.begin(), s.end(), '/') > 1) {
    return Failf("illegal GroupVersion {}: contains more than one /", s);
  }
  return nlohmann::json(s).dump();
}

Status GroupVersion::ReadJSON(std::string_view json_value) {
  // The false argument turns parse exceptions into a discarded value, which is then reported as an
  // ordinary error.
  nlohmann::json j = nlohmann::json::parse(json_value, nullptr, false);
  if (j.is_discarded() || !j.is_string()) {
    return Failf("GroupVersion: JSON value is not a string: {}", json_value);
  }
  // Parsed into a separate value first, so a failure leaves this object unchanged.
  auto gv = Parse(j.get<std::string>());
  if (!gv) return std::unexpected(gv.error());
  *this = std::move(*gv);
  return {};
}

GroupVersionKind GroupVersionKind::FromAPIVersionAndKind(std::string_view api_version,
                                                         std::string_view kind) {
  auto gv = GroupVersion::Parse(api_version);
  if (!gv) return {"", "", std::string(kind)};
  return gv->WithKind(kind);
}

GroupKind GroupVersionKind::GetGroupKind() const { return {Group, Kind}; }

// Unlike GroupVersion::String, this keeps the slash for an empty group: "/v1, Kind=Pod".
std::string GroupVersionKind::String() const { return Group + "/" + Version + ", Kind=" + Kind; }

GroupKind GroupKind::Parse(std::string_view text) {
  size_t i = text.find('.');
  if (i == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(i + 1)), std::string(text.substr(0, i))};
}

GroupVersionKind GroupKind::WithVersion(std::string_view version) const {
  return {Group, std::string(version), Kind};
}

std::string GroupKind::String() const { return Group.empty() ? Kind : Kind + "." + Group; }

GroupResource GroupResource::Parse(std::string_view text) {
  // The group keeps any later dots: "b.v1.a" gives resource "b" and group "v1.a".
  size_t i = text.find('.');
  if (i == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(i + 1)), std::string(text.substr(0, i))};
}

GroupVersionResource GroupResource::WithVersion(std::string_view version) const {
  return {Group, std::string(version), Resource};
}

std::string GroupResource::String() const {
  return Group.empty() ? Resource : Resource + "." + Group;
}

std::string GroupVersionResource::String() const {
  return Group + "/" + Version + ", Resource=" + Resource;
}

}  // namespace trelvix::kube
