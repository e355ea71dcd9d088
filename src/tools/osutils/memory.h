// The process's memory allocator.
#pragma once

namespace kd::osutils {

// Caps the allocator's arenas (glibc makes up to eight per core, one per thread that allocates
// while the others are busy). Call it first thing in main, before any thread starts. Does nothing
// when the environment sets the allocator's own limits (MALLOC_ARENA_MAX, GLIBC_TUNABLES).
void LimitAllocatorArenas(int arenas);

}  // namespace kd::osutils
