#pragma once

// API group, version, kind and resource names and their published text forms.

#include <compare>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace trelvix::kube {

struct GroupKind;
struct GroupResource;
struct GroupVersionKind;
struct GroupVersionResource;

// "group/version", or "version" alone for the core group (whose name is empty).
struct GroupVersion {
  std::string Group;
  std::string Version;

  // "" and "/" give the empty value; more than one "/" is an error.
  static Result<GroupVersion> Parse(std::string_view text);

  bool Empty() const { return Group.empty() && Version.empty(); }
  std::string String() const;
  GroupVersionKind WithKind(std::string_view kind) const;
  GroupVersionResource WithResource(std::string_view resource) const;

  // JSON value: a string. Writing refuses a value whose text holds more than one "/".
  Result<std::string> ToJSON() const;
  Status ReadJSON(std::string_view json_value);

  friend auto operator<=>(const GroupVersion&, const GroupVersion&) = default;
};

struct GroupVersionKind {
  std::string Group;
  std::string Version;
  std::string Kind;

  // The object's apiVersion and kind; an apiVersion that does not parse keeps only the kind.
  static GroupVersionKind FromAPIVersionAndKind(std::string_view api_version,
                                                std::string_view kind);

  bool Empty() const { return Group.empty() && Version.empty() && Kind.empty(); }
  GroupVersion GetGroupVersion() const { return {Group, Version}; }
  GroupKind GetGroupKind() const;
  std::string APIVersion() const { return GetGroupVersion().String(); }
  std::string String() const;  // "group/version, Kind=kind"

  friend auto operator<=>(const GroupVersionKind&, const GroupVersionKind&) = default;
};

struct GroupKind {
  std::string Group;
  std::string Kind;

  static GroupKind Parse(std::string_view text);  // "Kind.group", split at the first "."

  bool Empty() const { return Group.empty() && Kind.empty(); }
  GroupVersionKind WithVersion(std::string_view version) const;
  std::string String() const;  // "Kind.group", or "Kind" when the group is empty

  friend auto operator<=>(const GroupKind&, const GroupKind&) = default;
};

struct GroupResource {
  std::string Group;
  std::string Resource;

  static GroupResource Parse(std::string_view text);  // "resource.group", first "."

  bool Empty() const { return Group.empty() && Resource.empty(); }
  GroupVersionResource WithVersion(std::string_view version) const;
  std::string String() const;  // "resource.group", or "resource" when the group is empty

  friend auto operator<=>(const GroupResource&, const GroupResource&) = default;
};

struct GroupVersionResource {
  std::string Group;
  std::string Version;
  std::string Resource;

  bool Empty() const { return Group.empty() && Version.empty() && Resource.empty(); }
  GroupVersion GetGroupVersion() const { return {Group, Version}; }
  GroupResource GetGroupResource() const { return {Group, Resource}; }
  std::string String() const;  // "group/version, Resource=resource"

  friend auto operator<=>(const GroupVersionResource&, const GroupVersionResource&) = default;
};

}  // namespace trelvix::kube
