#pragma once

// A resource the server serves, as a CustomResourceDefinition describes it.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/schema.h"
#include "platform/base/error.h"
#include "platform/base/nlohmann_json.h"

namespace trelvix::devserver {

struct ResourceType {
  std::string group;                  // "" for the core group
  std::vector<std::string> versions;  // served versions, storage version first
  std::string plural;
  std::string singular;
  std::string kind;
  std::string list_kind;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
  bool namespaced = true;
  bool status_subresource = false;
  // Per served version: the CRD's openAPIV3Schema as written, and compiled.
  std::map<std::string, nlohmann::json> open_api_schemas;
  std::map<std::string, std::shared_ptr<const Schema>> schemas;

  // "<plural>.<group>", or the plural alone for the core group (used in messages).
  std::string Resource() const;
  // "<group>/<version>", or the version alone for the core group.
  std::string ApiVersion(std::string_view version) const;
  bool Serves(std::string_view version) const;
  // The schema writes in `version` are checked against; nullptr when the CRD gives none.
  const Schema* SchemaFor(const std::string& version) const;
};

// The built-in Namespace resource of the core group.
ResourceType NamespaceType();

// Reads every CustomResourceDefinition (apiextensions.k8s.io/v1) of a YAML or JSON text;
// several YAML documents and a "List" of them are accepted.
Result<std::vector<ResourceType>> ParseCrds(std::string_view text);
Result<std::vector<ResourceType>> LoadCrdFile(const std::string& path);

// One CRD document, already read into a JSON value.
Result<ResourceType> CrdToResourceType(const nlohmann::json& crd);

}  // namespace trelvix::devserver
