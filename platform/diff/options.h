#pragma once

// Settings of the structural comparison. The process-wide switches are meant to be set once
// during start-up, before any task compares; they are atomics so a late write is still no
// data race.

#include <cstddef>

namespace trelvix::diff {

struct Options {
  // An absent list equals a present empty one.
  bool nil_slices_are_empty = false;
  // An absent map equals a present empty one.
  bool nil_maps_are_empty = false;
  // The comparison stops after this many differences; 0 lists them all.
  std::size_t max_diff = 10;
};

void SetNilSlicesAreEmpty(bool on);
void SetNilMapsAreEmpty(bool on);

// The process-wide settings as they stand.
Options ProcessOptions();

}  // namespace trelvix::diff
