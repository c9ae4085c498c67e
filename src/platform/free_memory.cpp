/*
 * Gives freed heap memory back through glibc's allocator.
 */
#include "platform/free_memory.hpp"

#include <malloc.h>

namespace qh::platform {

// Pad 0 keeps only the minimum spare at the heap's top.
void release_free_memory() { ::malloc_trim(0); }

}  // namespace qh::platform
