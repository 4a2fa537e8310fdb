#pragma once

// Blocks of memory this large or larger (an object's long string, an event's line of it) are
// mapped each for itself and unmapped when freed, so that what the history and the watches'
// queues drop goes back to the system at once. Left to itself the allocator raises this bound
// as such blocks are freed and then keeps them in the arena of the thread that made them: one
// arena per watch thread, each as full as it ever was, some hundreds of MiB over what the
// history holds after a burst of large writes.

#include <malloc.h>

#include <cstddef>

namespace trelvix::devserver {

inline constexpr size_t kLargeBlockBytes = size_t{128} << 10;  // the allocator's own first bound

// For the whole process, so only the standalone server's main sets it, before any thread starts.
inline void MapLargeBlocks() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlockBytes)); }

}  // namespace trelvix::devserver
