/*
 * Collects the fields that identify an API object and puts them, with a message, in front of an
 * error's text while keeping that error as the wrapped cause.
 */
#include "utils/object.h"

#include <fmt/format.h>

namespace trelvix::utils {

ObjectIdentifiers Identifiers(const kube::ClientObject& object) {
  ObjectIdentifiers ids{object.GetNamespace(), object.GetName(), object.GetUID(),
                        object.GetObjectKind().GetKind()};
  // An object with neither name ends up as "...", so Name is not empty after this line.
  if (ids.Name.empty()) ids.Name = object.GetGenerateName() + "...";
  return ids;
}

Error NewObjectError(std::string_view message, const kube::ClientObject& object,
                     const Error& cause) {
  const ObjectIdentifiers ids = Identifiers(object);
  return Error::Wrap(
      fmt::format("{} {} \"{}/{}\": {}", message, ids.Kind, ids.Namespace, ids.Name, cause.What()),
      cause);
}

}  // namespace trelvix::utils
