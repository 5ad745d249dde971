// Carries the first exception thrown on a worker thread (std::thread or an OpenMP
// region, where an escaping exception would terminate the process) back to the caller.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace morva {

class FirstError {
public:
    // Call from inside a catch block.
    void capture() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!error_) {
            error_ = std::current_exception();
            failed_.store(true, std::memory_order_release);
        }
    }
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    void rethrow_if_any() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr error_;
    std::atomic<bool> failed_{false};
};

// Runs fn(), storing any exception in `slot` instead of letting it escape.
template <class Fn>
void run_capturing(FirstError& slot, Fn&& fn) noexcept {
    try {
        fn();
    } catch (...) {
        slot.capture();
    }
}

}  // namespace morva
