/*
 * Keeps the two process-wide nil switches and copies them into an Options value, whose difference
 * limit stays at its default.
 */
#include "platform/diff/options.h"

#include <atomic>

namespace trelvix::diff {
namespace {

std::atomic<bool> nil_slices_are_empty{false};
std::atomic<bool> nil_maps_are_empty{false};

}  // namespace

void SetNilSlicesAreEmpty(bool on) { nil_slices_are_empty.store(on, std::memory_order_relaxed); }
void SetNilMapsAreEmpty(bool on) { nil_maps_are_empty.store(on, std::memory_order_relaxed); }

// Relaxed order suffices because the flags guard no other data.
Options ProcessOptions() {
  Options o;
  o.nil_slices_are_empty = nil_slices_are_empty.load(std::memory_order_relaxed);
  o.nil_maps_are_empty = nil_maps_are_empty.load(std::memory_order_relaxed);
  return o;
}

}  // namespace trelvix::diff
