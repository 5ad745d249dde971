// Fault injection for the out-of-memory tests, loaded with LD_PRELOAD: once armed, the
// process's allocations are counted, on every thread, and the Nth one fails, as when
// memory runs out at that very point. Sweeping N over every allocation of a call runs
// each of its out-of-memory paths once. A burst fails K allocations in a row from the Nth
// on, as when memory stays short for a while (a failure path that allocates meets a
// failure too). Armed from the process itself:
//   lib = ctypes.CDLL(None)
//   lib.morva_fail_malloc_burst(n, k)   # n >= 1: allocations n to n + k - 1 from now on
//                                       # fail (k = 1: the nth alone; k <= 0: every one
//                                       # from the nth on); n = 0: count only
//   count = lib.morva_malloc_count()    # allocations since arming (the failed ones too)
//   lib.morva_fail_malloc_burst(-1, 1)  # disarm
// When the allocation fails, the call chain is written to standard error, so that an end
// of the process can be traced to the allocation that caused it. With the environment
// variable MORVA_MALLOC_REPORT set when the library is loaded, the same is written for
// every allocation that fails on its own (under an address-space limit, say). The
// allocations go on to the next allocator in the search order, so glibc's malloc checking
// (libc_malloc_debug.so preloaded after this library, GLIBC_TUNABLES=glibc.malloc.check=3)
// still sees every block.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>
#include <unwind.h>

namespace {

using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);
using MemalignFn = void* (*)(std::size_t, std::size_t);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);
using VallocFn = void* (*)(std::size_t);

MallocFn next_malloc;
CallocFn next_calloc;
ReallocFn next_realloc;
FreeFn next_free;
MemalignFn next_memalign;
MemalignFn next_aligned_alloc;
PosixMemalignFn next_posix_memalign;
VallocFn next_valloc;
VallocFn next_pvalloc;

// Served while the symbols above are looked up (the lookup may allocate); never freed.
alignas(16) char bootstrap[1 << 16];
std::size_t bootstrap_used = 0;
bool resolving = false;

bool in_bootstrap(const void* p) {
    return p >= static_cast<const void*>(bootstrap) &&
           p < static_cast<const void*>(bootstrap + sizeof bootstrap);
}

void* bootstrap_alloc(std::size_t n) {
    const std::size_t at = (bootstrap_used + 15) & ~std::size_t{15};
    if (at + n > sizeof bootstrap) return nullptr;
    bootstrap_used = at + n;
    return bootstrap + at;
}

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void resolve() {
    if (next_malloc != nullptr || resolving) return;
    resolving = true;
    next_calloc = next<CallocFn>("calloc");
    next_realloc = next<ReallocFn>("realloc");
    next_free = next<FreeFn>("free");
    next_memalign = next<MemalignFn>("memalign");
    next_aligned_alloc = next<MemalignFn>("aligned_alloc");
    next_posix_memalign = next<PosixMemalignFn>("posix_memalign");
    next_valloc = next<VallocFn>("valloc");
    next_pvalloc = next<VallocFn>("pvalloc");
    next_malloc = next<MallocFn>("malloc");
    resolving = false;
}

std::atomic<long> target{-1};  // -1: disarmed; 0: counting only; n: the nth fails
std::atomic<long> burst{1};    // how many fail from the nth on; 0: all of them
std::atomic<long> counted{0};

// The call chain, read with the C++ runtime's unwinder itself. glibc's backtrace() would
// make glibc load its own link to that unwinder on first use (a dlopen, which allocates),
// the very link that an exception leaving a glibc function (std::call_once's pthread_once)
// needs too: loading it here would hide the process ends that this library is meant to
// show, and loading it while allocations fail would end the process in the report.
struct Frames {
    void** at;
    int size;
    int depth;
};

_Unwind_Reason_Code add_frame(_Unwind_Context* context, void* arg) {
    auto* frames = static_cast<Frames*>(arg);
    if (frames->depth == frames->size) return _URC_END_OF_STACK;
    frames->at[frames->depth++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
    return _URC_NO_REASON;
}

int call_chain(void** at, int size) {
    Frames frames{at, size, 0};
    _Unwind_Backtrace(add_frame, &frames);
    return frames.depth;
}

void report(bool injected) {
    void* frames[64];
    const int depth = call_chain(frames, 64);
    static const char head[] = "morva_fail_nth_malloc: this allocation failed, called from:\n";
    static const char own[] = "morva_fail_nth_malloc: out of memory, called from:\n";
    ssize_t ignored = injected ? write(2, head, sizeof head - 1) : write(2, own, sizeof own - 1);
    static_cast<void>(ignored);
    backtrace_symbols_fd(frames, depth, 2);
}

bool report_own_failures = false;

// Reports a failure of the allocator itself; returns `p`.
template <class P>
P checked(P p) {
    if (report_own_failures && p == nullptr) report(false);
    return p;
}

struct Setup {
    Setup() {
        if (std::getenv("MORVA_MALLOC_REPORT") != nullptr) {
            void* frame[1];
            call_chain(frame, 1);  // sets the unwinder up now, while memory is there
            report_own_failures = true;
        }
    }
} setup;

// Whether this allocation is one to fail. Only the first of a burst writes its call chain
// (writing it allocates nothing, but the chains of a long burst would bury the first).
bool fails_now() {
    const long t = target.load(std::memory_order_relaxed);
    if (t < 0) return false;
    const long k = counted.fetch_add(1, std::memory_order_relaxed) + 1;
    const long b = burst.load(std::memory_order_relaxed);
    if (t == 0 || k < t || (b > 0 && k >= t + b)) return false;
    if (k == t) report(true);
    errno = ENOMEM;
    return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void morva_fail_malloc_burst(long n, long k) {
    resolve();
    if (n >= 0) {
        // The unwinder sets itself up on first use: do it now.
        void* frame[1];
        call_chain(frame, 1);
        counted.store(0);
    }
    burst.store(k > 0 ? k : 0);
    target.store(n);
}

__attribute__((visibility("default"))) long morva_malloc_count() { return counted.load(); }

__attribute__((visibility("default"))) void* malloc(std::size_t n) {
    resolve();
    if (next_malloc == nullptr) return bootstrap_alloc(n);
    return fails_now() ? nullptr : checked(next_malloc(n));
}
__attribute__((visibility("default"))) void* calloc(std::size_t n, std::size_t size) {
    resolve();
    if (next_calloc == nullptr) return bootstrap_alloc(n * size);  // zeroed: never reused
    return fails_now() ? nullptr : checked(next_calloc(n, size));
}
__attribute__((visibility("default"))) void* realloc(void* p, std::size_t n) {
    resolve();
    if (next_realloc == nullptr || in_bootstrap(p)) {
        void* q = next_realloc == nullptr ? bootstrap_alloc(n) : malloc(n);
        if (q != nullptr && p != nullptr) {
            const std::size_t room = static_cast<std::size_t>(bootstrap + sizeof bootstrap -
                                                              static_cast<char*>(p));
            for (std::size_t i = 0; i < n && i < room; ++i) static_cast<char*>(q)[i] = static_cast<char*>(p)[i];
        }
        return q;
    }
    return fails_now() ? nullptr : checked(next_realloc(p, n));
}
__attribute__((visibility("default"))) void free(void* p) {
    if (p == nullptr || in_bootstrap(p)) return;
    resolve();
    next_free(p);
}
__attribute__((visibility("default"))) void* memalign(std::size_t align, std::size_t n) {
    resolve();
    return fails_now() ? nullptr : checked(next_memalign(align, n));
}
__attribute__((visibility("default"))) void* aligned_alloc(std::size_t align, std::size_t n) {
    resolve();
    return fails_now() ? nullptr : checked(next_aligned_alloc(align, n));
}
__attribute__((visibility("default"))) int posix_memalign(void** out, std::size_t align, std::size_t n) {
    resolve();
    if (fails_now()) return ENOMEM;
    const int status = next_posix_memalign(out, align, n);
    if (status != 0) checked<void*>(nullptr);
    return status;
}
__attribute__((visibility("default"))) void* valloc(std::size_t n) {
    resolve();
    return fails_now() ? nullptr : checked(next_valloc(n));
}
__attribute__((visibility("default"))) void* pvalloc(std::size_t n) {
    resolve();
    return fails_now() ? nullptr : checked(next_pvalloc(n));
}

}  // extern "C"
