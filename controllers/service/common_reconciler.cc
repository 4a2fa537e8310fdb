/*
 * Holds the parts of the reconciler base that do not depend on the object's type: the waiting
 * sentinel, the kind lookup, the sorting of API errors and the change log. The templates in the
 * header call them around each write, logging first and checking for a client only when a write
 * will be sent.
 */
#include "controllers/service/common_reconciler.h"

#include "controllers/service/init.h"
#include "platform/diff/options.h"
#include "platform/kube/api_errors.h"

namespace trelvix::controllers::service {

void Init() {
  // A nil and an empty container then count as equal, so WriteChanged sends nothing for that
  // difference alone.
  diff::SetNilMapsAreEmpty(true);
  diff::SetNilSlicesAreEmpty(true);
}

const Error& ErrWaiting() {
  // One shared instance, which HandleStep looks for in a step's error to choose the waiting phase.
  static const Error err = Error::Sentinel("waiting");
  return err;
}

std::string ResourceText(const kube::ClientObject& object) {
  const utils::ObjectIdentifiers ids = utils::Identifiers(object);
  return fmt::format("{} {}/{}", ids.Kind, ids.Namespace, ids.Name);
}

Result<kube::GroupVersionKind> CommonReconciler::getGroupVersionKind(
    const kube::RuntimeObject& object) const {
  if (!Scheme) return Fail("no type registry");
  auto kinds = Scheme->ObjectKinds(object);
  if (!kinds) return std::unexpected(kinds.error());
  if (kinds->empty()) return Fail("no GroupVersionKind found");
  // Nothing here could choose between several kinds, so Create fails instead.
  if (kinds->size() > 1) return Fail("multiple GroupVersionKind found");
  return kinds->front();
}

bool CommonReconciler::isAPIError(const Error& err) const {
  const std::string reason = kube::ReasonForError(err);
  // For these two reasons HandleStep returns the error without recording an error phase.
  if (reason != kube::reason::kInvalid && reason != kube::reason::kConflict) return false;
  Log.WithError(err).Warning("temporary api error");
  return true;
}

Status CommonReconciler::RequireClient() const {
  if (Client == nullptr) return Fail("the reconciler has no API client");
  return {};
}

void CommonReconciler::LogChange(std::string_view message, const std::string& resource,
                                 const std::vector<std::string>* differences,
                                 const std::function<std::vector<std::string>()>& contents) const {
  log::Entry entry = Log.WithField("resource", resource);
  if (differences != nullptr) {
    entry.WithField("diff", *differences).Info(std::string(message));
  } else {
    entry.Info(std::string(message));
  }
  if (contents && Log.logger().IsEnabled(log::Level::kTrace)) {
    entry.WithField("contents", contents()).Trace(std::string(message));
  }
}

}  // namespace trelvix::controllers::service
