// Fault injection for the tests of `features` under memory exhaustion, loaded with
// LD_PRELOAD: once armed, every allocation made on a thread other than the process's
// initial thread fails, as when a thread of an OpenMP team finds no memory left. That
// includes glibc's lazy allocation of a thread's thread-local storage, which ends the
// process when it fails. Arm it from the process itself:
//   ctypes.CDLL(None).morva_fail_thread_malloc(1)
#include <cerrno>
#include <cstddef>

#include <sys/syscall.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
}

namespace {

volatile int armed = 0;

bool fails_here() {
    return armed != 0 && syscall(SYS_gettid) != getpid();
}

void* refuse() {
    errno = ENOMEM;
    return nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void morva_fail_thread_malloc(int on) { armed = on; }

__attribute__((visibility("default"))) void* malloc(std::size_t n) {
    return fails_here() ? refuse() : __libc_malloc(n);
}
__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t size) {
    return fails_here() ? refuse() : __libc_calloc(n, size);
}
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t n) {
    return fails_here() ? refuse() : __libc_realloc(p, n);
}
__attribute__((visibility("default"))) void* memalign(std::size_t align, std::size_t n) {
    return fails_here() ? refuse() : __libc_memalign(align, n);
}
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t align, std::size_t n) {
    return fails_here() ? refuse() : __libc_memalign(align, n);
}
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t align, std::size_t n) {
    if (fails_here()) return ENOMEM;
    void* p = __libc_memalign(align, n);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
__attribute__((visibility("default"))) void* valloc(std::size_t n) {
    return fails_here() ? refuse() : __libc_valloc(n);
}
__attribute__((visibility("default"))) void* pvalloc(std::size_t n) {
    return fails_here() ? refuse() : __libc_pvalloc(n);
}

}  // extern "C"
