// Heap allocations made through operator new, counted by the replacement
// operators in alloc_count.cpp. A program that links that file counts every
// allocation of its own code, the plugin's and the stand-in host's.
#pragma once

namespace proving {

// Allocations made since the program started.
long allocations();
// Allocations not yet freed.
long live_allocations();

}  // namespace proving
