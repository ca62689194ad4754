#pragma once

// The process's memory over a long run. The program stays resident from sign-in to shutdown and
// now and then holds a large request body or print payload (up to 32 MiB): that memory must go
// back to the system when the request ends, not stay in the allocator's free lists.

#include <cstddef>

namespace plomix::platform {

// A block at least this large is taken from the system on its own and returned when freed.
inline constexpr std::size_t LARGE_BLOCK_BYTES = std::size_t{1} << 20;

// Sets the allocator up for the run: large blocks are mapped on their own, and few allocation
// arenas are kept (the program has few threads that allocate much). Called once, first thing.
void tune_allocator();

// Returns the free memory that the allocator still holds to the system. Takes a moment over
// the whole heap: called after work that used much memory, not per request.
void release_free_memory();

}  // namespace plomix::platform
