// Calls of the C library's allocator, counted by the replacements in
// malloc_count.cpp. They see what JsonCpp and the C library allocate
// themselves, which operator new (alloc_count.h) does not; a block from
// operator new is counted here too, since the counting operator new takes it
// from malloc.
#pragma once

namespace proving {

// malloc, calloc and realloc calls since the program started, or -1 where
// the allocator is not replaced (a sanitizer build keeps its own).
long malloc_calls();

}  // namespace proving
