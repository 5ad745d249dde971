// Thread refusal for the tests of tarnel's chunk workers, loaded with LD_PRELOAD: once
// armed, pthread_create starts `allowed` more threads and then fails with EAGAIN, as when
// the machine is out of process ids. Armed from the process itself:
//   lib = ctypes.CDLL(None)
//   lib.morva_refuse_threads(k)   # k >= 0: start k more threads, refuse the rest
//   lib.morva_refuse_threads(-1)  # disarm
//   lib.morva_threads_refused()   # refusals since the library was loaded
#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <pthread.h>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

std::atomic<long> allowed{-1};  // -1: disarmed
std::atomic<long> refused{0};

bool refuse_this_one() {
    long left = allowed.load();
    while (left >= 0) {
        if (left == 0) return true;
        if (allowed.compare_exchange_weak(left, left - 1)) return false;
    }
    return false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void morva_refuse_threads(long k) { allowed.store(k); }

__attribute__((visibility("default"))) long morva_threads_refused() { return refused.load(); }

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
    static const auto next = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (refuse_this_one()) {
        refused.fetch_add(1);
        return EAGAIN;
    }
    return next(thread, attr, start, arg);
}

}  // extern "C"
