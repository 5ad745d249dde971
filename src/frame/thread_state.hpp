// A thread's exception state of the C++ runtime, made before the thread allocates.
//
// Where the C++ runtime came in through dlopen (an extension module), glibc allocates its
// per-thread state on the thread's first use of it, usually its first throw, and ends the
// process ("cannot allocate memory for thread-local data: ABORT") when that allocation
// fails. A MemoryError raised after memory ran out would then end the process instead. So
// every Python entry point (through ThreadStateGuard) and every worker thread the package
// starts makes it first, while memory is there.
#pragma once

#include <pthread.h>

namespace morva {

namespace thread_state_detail {

// Marks the threads whose state was made, so that later calls skip the work. A
// thread-specific slot rather than a thread_local variable: glibc allocates a dlopened
// library's thread_local storage lazily too, and ends the process when that fails.
struct MadeKey {
    MadeKey() noexcept;
    pthread_key_t key{};
    bool usable = false;
};
extern const MadeKey made_key;

void prepare_slowly() noexcept;

}  // namespace thread_state_detail

// Whether the calling thread's state was made by the functions below.
inline bool thread_state_made() noexcept {
    const thread_state_detail::MadeKey& made = thread_state_detail::made_key;
    return made.usable && pthread_getspecific(made.key) != nullptr;
}

// Makes the calling thread's exception state now, if there is memory for it; does nothing
// once it exists. A block is allocated and freed right before, so that the state (a small
// allocation of glibc's) finds that room in this thread's own arena even when other
// threads take the last of the process's memory meanwhile. False when even that block
// could not be had: the state is then left unmade, as making it would end the process.
bool try_prepare_thread_state() noexcept;

// The same for a thread that cannot report failure: without memory for the block it
// still tries to make the state. Costs a test once the state exists.
inline void prepare_thread_state() noexcept {
    if (!thread_state_made()) thread_state_detail::prepare_slowly();
}

// Makes it on construction: the call guard of every bound function and method (added by
// the binding helpers of frame/py/bindings.hpp).
struct ThreadStateGuard {
    ThreadStateGuard() noexcept { prepare_thread_state(); }
};

}  // namespace morva
