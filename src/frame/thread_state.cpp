#include "frame/thread_state.hpp"

#include <cstdlib>
#include <exception>

namespace morva {

namespace thread_state_detail {

MadeKey::MadeKey() noexcept : usable(pthread_key_create(&key, nullptr) == 0) {}

const MadeKey made_key;

namespace {

// Larger than the allocator's per-thread caches hold, so that a freed block goes back to
// the thread's arena, where the state's allocation finds it.
constexpr std::size_t kRoom = 4096;

void make_state() noexcept {
    // Reads the count from that state, making it when it does not exist yet. volatile: the
    // runtime declares the function pure, so a discarded result would drop the call.
    volatile int count = std::uncaught_exceptions();
    static_cast<void>(count);
    // Refused only when the slot cannot be stored: the next call then makes it again.
    if (made_key.usable) pthread_setspecific(made_key.key, &made_key);
}

}  // namespace

void prepare_slowly() noexcept {
    if (!try_prepare_thread_state()) make_state();
}

}  // namespace thread_state_detail

bool try_prepare_thread_state() noexcept {
    if (thread_state_made()) return true;
    void* volatile room = std::malloc(thread_state_detail::kRoom);
    if (room == nullptr) return false;
    std::free(room);
    thread_state_detail::make_state();
    return true;
}

}  // namespace morva
