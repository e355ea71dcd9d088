#include "tools/osutils/memory.h"

#include <malloc.h>

#include <cstdlib>

namespace kd::osutils {

void LimitAllocatorArenas(int arenas) {
  if (arenas <= 0 || std::getenv("MALLOC_ARENA_MAX") != nullptr ||
      std::getenv("GLIBC_TUNABLES") != nullptr) {
    return;
  }
  // Memory freed into an arena is reused only by the threads that allocate from it. With an arena
  // for nearly every thread, the pages freed by short-lived work (a read connection's page cache,
  // a pooled task's buffers) sit idle in arenas that are seldom asked again, and the resident
  // memory creeps up for many minutes under steady load. As many arenas as server threads keep
  // the same throughput and hold the memory flat.
  mallopt(M_ARENA_MAX, arenas);
}

}  // namespace kd::osutils
