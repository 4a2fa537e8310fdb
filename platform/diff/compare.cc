/*
 * Turns one found difference into its line of text, joining the recorder's current path with both
 * values and hiding them while a secret scope is open.
 */
#include "platform/diff/compare.h"

namespace trelvix::diff::internal {

void Recorder::Save(std::string_view a, std::string_view b) {
  if (Full()) return;
  if (secret_ > 0) {
    // Markers tell which side lacks a value and reveal nothing.
    auto redact = [](std::string_view v) {
      for (std::string_view m : {kNoValue, kNilPointer, kNilMap, kNilSlice, kNoKey}) {
        if (v == m) return v;
      }
      return kRedacted;
    };
    a = redact(a);
    b = redact(b);
  }
  std::string d;
  for (std::size_t i = 0; i < path_.size(); ++i) {
    if (i > 0) d += '.';
    d += path_[i];
  }
  // At the root the path is empty and the values stand alone.
  if (!d.empty()) d += ": ";
  d += a;
  d += " != ";
  d += b;
  diffs_.push_back(std::move(d));
}

}  // namespace trelvix::diff::internal
