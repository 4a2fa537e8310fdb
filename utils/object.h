#pragma once

// Naming objects in logs and in the errors of API writes.

#include <string>

#include "platform/base/error.h"
#include "platform/kube/object.h"

namespace trelvix::utils {

struct ObjectIdentifiers {
  std::string Namespace;
  std::string Name;  // the generate-name and "..." when the name is empty
  std::string UID;
  std::string Kind;
};

ObjectIdentifiers Identifiers(const kube::ClientObject& object);

// "<message> <Kind> \"<namespace>/<name>\": <cause>", wrapping cause.
Error NewObjectError(std::string_view message, const kube::ClientObject& object,
                     const Error& cause);

}  // namespace trelvix::utils
