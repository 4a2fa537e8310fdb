/*
 * Passes messages on to an Entry while keeping the component name in its "logger" field. Derived
 * bridges are new objects, and the name is set again after caller fields are merged, so those
 * fields cannot replace it.
 */
#include "platform/log/bridge.h"

namespace trelvix::log {

// base_ is declared before name_ and so is initialized first; it copies name before the move
// empties it.
Bridge::Bridge(Entry base, std::string name)
    : base_(base.WithField("logger", name)), name_(std::move(name)) {}

// Naming "a" and then "b" gives "a.b"; the constructor overwrites the old "logger" value.
Bridge Bridge::WithName(std::string_view name) const {
  std::string joined = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return Bridge(base_, std::move(joined));
}

Bridge Bridge::WithValues(const Fields& fields) const {
  Bridge b = *this;
  b.base_ = base_.WithFields(fields);
  // Values never replace the component name.
  b.base_ = b.base_.WithField("logger", name_);
  return b;
}

void Bridge::Info(int verbosity, std::string message, const Fields& fields,
                  std::source_location where) const {
  Level level = LevelFor(verbosity);
  // Returns before any fields are copied for a disabled level.
  if (!base_.logger().IsEnabled(level)) return;
  base_.WithFields(fields).WithField("logger", name_).Log(level, std::move(message), where);
}

void Bridge::Error(const trelvix::Error& err, std::string message, const Fields& fields,
                   std::source_location where) const {
  // The error is added last, so it wins over a caller field named "error".
  base_.WithFields(fields).WithField("logger", name_).WithError(err).Log(Level::kError,
                                                                         std::move(message), where);
}

}  // namespace trelvix::log
