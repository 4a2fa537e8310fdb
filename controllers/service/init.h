#pragma once

namespace trelvix::controllers::service {

// Sets the process-wide switches of the structural comparison that the base relies on:
// absent and empty maps are equal, and so are absent and empty lists. Call once from the
// process's initialisation point, before any reconciler runs.
void Init();

}  // namespace trelvix::controllers::service
