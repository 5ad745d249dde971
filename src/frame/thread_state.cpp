#include "frame/thread_state.hpp"

#include <cstdlib>
#include <exception>

#include <pthread.h>

namespace morva {

namespace {

// Larger than the allocator's per-thread caches hold, so that a freed block goes back to
// the thread's arena, where the state's allocation finds it.
constexpr std::size_t kRoom = 4096;

// Marks the threads whose state was made, so that later calls skip the test block. A
// thread-specific slot rather than a thread_local variable: glibc allocates a dlopened
// library's thread_local storage lazily too, and ends the process when that fails.
struct MadeKey {
    pthread_key_t key{};
    bool usable = pthread_key_create(&key, nullptr) == 0;
};
const MadeKey kMade;

bool made() noexcept { return kMade.usable && pthread_getspecific(kMade.key) != nullptr; }

void make_state() noexcept {
    // Reads the count from that state, making it when it does not exist yet. volatile: the
    // runtime declares the function pure, so a discarded result would drop the call.
    volatile int count = std::uncaught_exceptions();
    static_cast<void>(count);
    // Refused only when the slot cannot be stored: the next call then tests again.
    if (kMade.usable) pthread_setspecific(kMade.key, &kMade);
}

}  // namespace

bool try_prepare_thread_state() noexcept {
    if (made()) return true;
    void* volatile room = std::malloc(kRoom);
    if (room == nullptr) return false;
    std::free(room);
    make_state();
    return true;
}

void prepare_thread_state() noexcept {
    if (!try_prepare_thread_state()) make_state();
}

}  // namespace morva
