#pragma once

// The base a reconciler embeds to read and write objects through the runtime's client: a
// fetch that keeps a copy of the object as fetched, writes that are sent only when the
// object differs from that copy and log the differences first, a dry-run switch that
// suppresses every API write, and HandleStep, which records a step's outcome in the common
// status of an object.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controllers/service/object.h"
#include "controllers/service/waiting.h"
#include "platform/base/error.h"
#include "platform/diff/compare.h"
#include "platform/kube/group_version.h"
#include "platform/kube/runtime/client.h"
#include "platform/kube/scheme.h"
#include "platform/log/entry.h"
#include "utils/object.h"

namespace trelvix::controllers::service {

// Called by HandleStep after it set the status and before it sends it; an error turns the
// phase to "error".
using beforeStatusUpdateFunc = std::function<Status()>;

// "<Kind> <namespace>/<name>", the log field `resource`.
std::string ResourceText(const kube::ClientObject& object);

struct CommonReconciler {
  // Not owned; the manager's client outlives its reconcilers.
  const kube::runtime::Client* Client = nullptr;
  log::Entry Log;
  std::shared_ptr<kube::Scheme> Scheme;
  // The period after which the owner asks to be called again (read by the owner).
  std::chrono::nanoseconds Requeue{0};
  // No operation writes to the API; everything else happens as usual.
  bool DryRun = false;

  // Reads the object into `object` and renews `copy` from it. A read failure (not-found
  // included) comes back unchanged and leaves `copy` alone.
  template <Kind T>
  Status GetWithCopy(const std::string& ns, const std::string& name, T& object, T& copy) const {
    if (auto st = RequireClient(); !st) return st;
    if (auto st = Client->Get(kube::runtime::ObjectKey{ns, name}, object); !st) return st;
    copy = object;
    return {};
  }

  // Sends the object when it differs from `copy`; `copy` becomes the server's answer.
  template <Kind T>
  Status Update(T& object, T& copy) const {
    return WriteChanged(object, copy, "update resource", "unable to update",
                        [this](T& o) { return Client->Update(o); });
  }

  // As Update, through the status subresource.
  template <Kind T>
  Status UpdateStatus(T& object, T& copy) const {
    return WriteChanged(object, copy, "update resource status", "unable to update status",
                        [this](T& o) { return Client->UpdateStatus(o); });
  }

  // Creates the object, filling empty type metadata from the type registry first.
  template <Kind T>
  Status Create(T& object, T& copy) const {
    kube::GroupVersionKind gvk = object.GetObjectKind().GetGroupVersionKind();
    if (gvk.Group.empty() && gvk.Version.empty() && gvk.Kind.empty()) {
      auto found = getGroupVersionKind(object);
      if (!found) {
        return std::unexpected(Error::Wrap(
            fmt::format("GroupVersionKind empty and {}: {}", found.error().What(), object.String()),
            found.error()));
      }
      object.GetObjectKind().SetGroupVersionKind(*found);
    }
    const std::string resource = ResourceText(object);
    LogChange("create resource", resource, nullptr, [&] { return diff::EqualToNothing(object); });
    if (DryRun) return {};
    if (auto st = RequireClient(); !st) return st;
    if (auto st = Client->Create(object); !st) {
      return std::unexpected(utils::NewObjectError("unable to create", object, st.error()));
    }
    copy = object;
    return {};
  }

  // Create for an object without UID, Update otherwise.
  template <Kind T>
  Status Upsert(T& object, T& copy) const {
    if (object.GetUID().empty()) return Create(object, copy);
    return Update(object, copy);
  }

  template <Kind T>
  Status Delete(const T& object) const {
    LogChange("delete resource", ResourceText(object), nullptr, nullptr);
    if (DryRun) return {};
    if (auto st = RequireClient(); !st) return st;
    if (auto st = Client->Delete(object); !st) {
      return std::unexpected(utils::NewObjectError("unable to delete", object, st.error()));
    }
    return {};
  }

  // Records the outcome of a step in the object's common status. The value says whether
  // the owner goes on with its next step; an error is for the controller framework.
  template <Object T>
  Result<bool> HandleStep(T& object, const Status& step,
                          const beforeStatusUpdateFunc& callback = {}) const {
    if (step) return true;
    if (object.GetUID().empty()) return false;
    const Error& cause = step.error();
    const bool waiting = cause.Is(ErrWaiting());
    if (!waiting && isAPIError(cause)) return std::unexpected(cause);

    T copy = object;
    auto& status = object.CommonStatus();
    status.Phase = waiting ? kPhaseWaiting : kPhaseError;
    status.Reason = cause.What();
    if (callback) {
      if (auto cb = callback(); !cb) {
        status.Phase = kPhaseError;
        status.Reason = fmt::format("{}: {}", cb.error().What(), cause.What());
      }
    }
    if (auto st = UpdateStatus(object, copy); !st) {
      if (isAPIError(st.error())) return std::unexpected(cause);
      Log.WithError(st.error()).Error("unable to update status");
      return std::unexpected(st.error());
    }
    if (waiting) return false;
    Log.WithError(cause).Error("reconciler error");
    return std::unexpected(cause);
  }

  // The one kind the object's type is registered under.
  Result<kube::GroupVersionKind> getGroupVersionKind(const kube::RuntimeObject& object) const;

  // An API status error with the reason Invalid or Conflict, anywhere along the chain;
  // logged as a warning when it is one.
  bool isAPIError(const Error& err) const;

 private:
  Status RequireClient() const;
  // Logs a change at info level (with `diff` when given) and at trace level with the full
  // contents (made only when trace is on).
  void LogChange(std::string_view message, const std::string& resource,
                 const std::vector<std::string>* differences,
                 const std::function<std::vector<std::string>()>& contents) const;

  template <Kind T, typename Send>
  Status WriteChanged(T& object, T& copy, std::string_view message, std::string_view failure,
                      Send send) const {
    const std::vector<std::string> differences = diff::Equal(object, copy);
    if (differences.empty()) return {};
    LogChange(message, ResourceText(object), &differences,
              [&] { return diff::EqualToNothing(object); });
    if (DryRun) return {};
    if (auto st = RequireClient(); !st) return st;
    if (auto st = send(object); !st) {
      return std::unexpected(utils::NewObjectError(failure, object, st.error()));
    }
    copy = object;
    return {};
  }
};

}  // namespace trelvix::controllers::service
