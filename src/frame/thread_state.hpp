// A thread's exception state of the C++ runtime, made before the thread allocates.
//
// Where the C++ runtime came in through dlopen (an extension module), glibc allocates its
// per-thread state on the thread's first use of it, usually its first throw, and ends the
// process ("cannot allocate memory for thread-local data: ABORT") when that allocation
// fails. A MemoryError raised after memory ran out would then end the process instead. So
// every Python entry point (through ThreadStateGuard) and every worker thread the package
// starts makes it first, while memory is there.
#pragma once

namespace morva {

// Makes the calling thread's exception state now; does nothing once it exists.
void prepare_thread_state() noexcept;

// Makes it on construction: the call guard of every bound function and method
// (py::call_guard<ThreadStateGuard>), and the first line of a worker thread.
struct ThreadStateGuard {
    ThreadStateGuard() noexcept { prepare_thread_state(); }
};

}  // namespace morva
