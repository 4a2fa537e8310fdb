/*
 * Derives entries by copying the current one and changing only the copy's fields.
 */
#include "platform/log/entry.h"

namespace trelvix::log {

Entry::Entry() : logger_(&StandardLogger()) {}

Entry Entry::WithField(std::string key, Value value) const {
  Entry e = *this;
  // A repeated key takes the newer value; a plain insert would keep the old one.
  e.fields_.insert_or_assign(std::move(key), std::move(value));
  return e;
}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  for (const auto& [k, v] : fields) e.fields_.insert_or_assign(k, v);
  return e;
}

Entry Entry::WithError(const trelvix::Error& err) const { return WithField("error", err.What()); }

}  // namespace trelvix::log
