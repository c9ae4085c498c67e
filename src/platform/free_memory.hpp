#pragma once
// Handing freed memory back to the system.
//
// The allocator keeps what the program frees for its next allocations, and
// gives back to the system only the free end of each heap. Memory freed in the
// middle of a heap, below blocks still in use, stays resident: a burst of
// connections, each with its own read buffers, leaves the process that much
// larger once they have all closed.
namespace qh::platform {

// Returns the free pages of every heap of the process (the main one and each
// thread's arena) to the system (glibc's malloc_trim). Takes about 25 ms per
// 100 MB to give back, and a millisecond or two when there is little.
void release_free_memory();

}  // namespace qh::platform
