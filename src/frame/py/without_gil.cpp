#include "frame/py/without_gil.hpp"

#include <unistd.h>

namespace morva::without_gil_detail {

namespace {

// The thread waits here until the process ends, holding neither the lock nor anything the
// exiting thread needs; its frames, and the objects they own, are left as they are.
[[noreturn]] void park() noexcept {
    for (;;) pause();
}

}  // namespace

// Python 3.11's own test (exported, though underscored).
bool exit_has_begun() noexcept { return _Py_IsFinalizing() != 0; }

void park_if_exit_began(bool exit_had_begun) noexcept {
    if (!exit_had_begun && exit_has_begun()) park();
}

Released release_lock() noexcept {
    const bool exiting = exit_has_begun();
    return {PyEval_SaveThread(), exiting};
}

void take_lock_back(const Released& released) {
    park_if_exit_began(released.exit_had_begun);
    try {
        PyEval_RestoreThread(released.thread);
    } catch (abi::__forced_unwind&) {
        // The interpreter began to exit after the test above (mostly while the thread
        // waited for the lock), and Python ended the thread without giving it the lock.
        park_if_exit_began(released.exit_had_begun);
        throw;
    }
}

}  // namespace morva::without_gil_detail
