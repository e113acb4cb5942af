// Replacements for the global allocation operators that count what passes
// through them. The counters are atomic so a library thread cannot tear them;
// the plugin itself starts no threads.
#include "bench/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_allocated{0};
std::atomic<long> g_freed{0};

void* allocate(std::size_t size) {
    g_allocated.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    g_freed.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

namespace proving {

long allocations() { return g_allocated.load(std::memory_order_relaxed); }
long live_allocations() { return allocations() - g_freed.load(std::memory_order_relaxed); }

}  // namespace proving

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
