// Replacements for the C library's allocation functions that count their
// calls and hand the work to the GNU C library's own allocator, which it
// exports as __libc_malloc and the like for exactly this. Everything that
// the process frees, whoever allocated it, goes back through __libc_free to
// that same allocator; memalign and the other aligned forms are left to the
// library. Under AddressSanitizer the sanitizer owns malloc, so nothing is
// replaced there and the count is -1.
#include "bench/malloc_count.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define GLACIO_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLACIO_COUNT_MALLOC 0
#endif
#endif
#ifndef GLACIO_COUNT_MALLOC
#define GLACIO_COUNT_MALLOC 1
#endif

#if GLACIO_COUNT_MALLOC

#include <atomic>
#include <cstdlib>  // the declarations the replacements must match

extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* p, std::size_t size) noexcept;
void __libc_free(void* p) noexcept;
}

namespace {
// Constant-initialised: the allocator is called before any constructor runs.
std::atomic<long> g_calls{0};
}  // namespace

extern "C" {
void* malloc(std::size_t size) noexcept {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) noexcept {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
}

namespace proving {
long malloc_calls() { return g_calls.load(std::memory_order_relaxed); }
}  // namespace proving

#else

namespace proving {
long malloc_calls() { return -1; }
}  // namespace proving

#endif
