// Native work of a call, run with the interpreter lock released, and what a thread does
// when the interpreter exits while it waits for the lock.
//
// The lock is taken back in ordinary code, never in a destructor. While the interpreter
// exits, Python 3.11 ends any thread but the exiting one that waits for the lock with
// pthread_exit, which unwinds the thread's stack (abi::__forced_unwind); a lock taken back
// in a destructor (noexcept, as the binding library's release guard is) turns that
// unwinding into std::terminate, and the whole process aborts at exit.
//
// Nor is the thread left to that ending: it is parked for good, as newer Pythons park such
// threads themselves. Unwound, it would run the destructors of every frame up to its
// start without the lock while the exiting thread tears the interpreter down: reference
// counts dropped, buffers released and arrays (the converted copy of a float64 cloud)
// freed at the same time as that thread frees its own. Parking applies only to a thread
// that let the lock go before the interpreter began to exit: the exiting thread itself (a
// __del__ run during teardown that calls the package) takes the lock back as usual.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

namespace morva {

namespace without_gil_detail {

// Whether the interpreter has begun to exit; readable without the lock.
bool exit_has_begun() noexcept;

// In a handler of abi::__forced_unwind: parks the thread for good when the interpreter
// began to exit since `exit_had_begun` was read (Python ended the thread as it waited for
// the lock); returns otherwise, and the handler lets the unwinding go on.
void park_if_exit_began(bool exit_had_begun) noexcept;

// The calling thread's state as it let the lock go.
struct Released {
    PyThreadState* thread;
    bool exit_had_begun;
};

Released release_lock() noexcept;

// Takes the lock back, or parks the thread (see above).
void take_lock_back(const Released& released);

}  // namespace without_gil_detail

// Releases the interpreter lock, runs fn() and takes the lock back, then returns fn's result
// or rethrows its exception. fn must not touch Python objects.
template <class Fn>
std::invoke_result_t<Fn&> without_gil(Fn&& fn) {
    using Result = std::invoke_result_t<Fn&>;
    static_assert(!std::is_reference_v<Result>, "without_gil returns results by value");
    if constexpr (std::is_void_v<Result>) {
        without_gil([&fn] {
            fn();
            return true;
        });
    } else {
        const without_gil_detail::Released released = without_gil_detail::release_lock();
        std::optional<Result> result;
        std::exception_ptr error;
        try {
            result.emplace(fn());
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended: its unwinding must pass
        } catch (...) {
            error = std::current_exception();
        }
        without_gil_detail::take_lock_back(released);
        if (error) std::rethrow_exception(error);
        return std::move(*result);
    }
}

// Runs fn(), a call made with the lock held inside which the interpreter may let the lock go
// and take it back (NumPy's array casts do), so that Python can end the thread there during
// exit: the thread is parked as in without_gil.
template <class Fn>
std::invoke_result_t<Fn&> parked_at_exit(Fn&& fn) {
    const bool exit_had_begun = without_gil_detail::exit_has_begun();
    try {
        return fn();
    } catch (abi::__forced_unwind&) {
        without_gil_detail::park_if_exit_began(exit_had_begun);
        throw;
    }
}

}  // namespace morva
