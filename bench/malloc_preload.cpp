// A library to preload into a program (LD_PRELOAD) that counts its calls of
// malloc, calloc and realloc and the bytes they asked for, and appends one
// line to the file named by GLACIO_MALLOC_COUNT when the program ends:
//
//   PROGRAM PID CALLS BYTES
//
// The work goes to the GNU C library's own allocator (__libc_malloc and the
// like, which it exports for this), so whatever the process frees goes back
// to the allocator that gave it. Children inherit the preload and write a
// line each; PROGRAM tells them apart. operator new takes its blocks from
// malloc, so C++ allocations are counted too.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* p, std::size_t size) noexcept;
void __libc_free(void* p) noexcept;
extern char* program_invocation_short_name;
}

namespace {

// Constant-initialised: the allocator is called before any constructor runs.
std::atomic<long> g_calls{0};
std::atomic<long> g_bytes{0};

void count(std::size_t bytes) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(static_cast<long>(bytes), std::memory_order_relaxed);
}

// Written with write(2) into a stack buffer: the allocator must not be
// needed to report on it.
__attribute__((destructor)) void report() {
    const char* path = std::getenv("GLACIO_MALLOC_COUNT");
    if (path == nullptr || *path == '\0') return;
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%s %ld %ld %ld\n",
                                program_invocation_short_name, static_cast<long>(getpid()),
                                g_calls.load(), g_bytes.load());
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) return;
    const int saved = errno;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t written = write(fd, line, static_cast<std::size_t>(n));
        close(fd);
    }
    errno = saved;
}

}  // namespace

extern "C" {
void* malloc(std::size_t size) noexcept {
    count(size);
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) noexcept {
    count(n * size);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) noexcept {
    count(size);
    return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
}
