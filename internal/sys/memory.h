#pragma once
// The process's heap, as the system's allocator keeps it.

namespace cuebolt::sys {

// Hands the heap's free pages back to the system. The allocator keeps what a thread
// frees in that thread's own pool for its next requests; after a big answer built
// on a passing connection's thread (a map of thousands of cells, made several times
// over on its way out) those pools would otherwise hold the peak for good. Costs a
// walk over the free blocks: for after big work, not for every call.
void releaseFreeMemory();

}  // namespace cuebolt::sys
