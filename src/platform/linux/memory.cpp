#include "platform/memory.hpp"

#include <malloc.h>

namespace plomix::platform {

void tune_allocator() {
  // A fixed threshold also stops glibc from raising it after the first large free, which would
  // put every later body into an arena that keeps its pages.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK_BYTES));
  // Every thread that allocates would otherwise get an arena of its own (up to eight per core),
  // each keeping its free pages.
  mallopt(M_ARENA_MAX, 2);
}

void release_free_memory() {
  malloc_trim(0);
}

}  // namespace plomix::platform
