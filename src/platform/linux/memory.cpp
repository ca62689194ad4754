#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace plomix::platform {

void tune_allocator() {
  // A fixed threshold also stops glibc from raising it after the first large free, which would
  // put every later body into an arena that keeps its pages.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_BLOCK_BYTES));
  // Every thread that allocates would otherwise get an arena of its own (up to eight per core),
  // each keeping its free pages.
  mallopt(M_ARENA_MAX, 2);
}

void prefer_large_pages(void* block, std::size_t size) {
  // Transparent huge pages of 2 MiB; the advice must start on a page boundary.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  auto begin = reinterpret_cast<std::uintptr_t>(block);
  std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (first >= last)
    return;
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void release_free_memory() {
  malloc_trim(0);
}

}  // namespace plomix::platform
