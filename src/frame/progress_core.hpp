// Shared core of every progress object: done/total counters and the cancel flag.
// Python threads poll these while native code writes them without the interpreter lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace morva {

struct ProgressCore {
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> total{0};
    std::atomic<bool> cancel_requested{false};

    void reset_core(std::int64_t new_total) {
        done.store(0, std::memory_order_release);
        total.store(new_total, std::memory_order_release);
        cancel_requested.store(false, std::memory_order_release);
    }
    void request_cancel() { cancel_requested.store(true, std::memory_order_release); }
    bool cancelled() const { return cancel_requested.load(std::memory_order_acquire); }
    std::int64_t done_value() const { return done.load(std::memory_order_acquire); }
    std::int64_t total_value() const { return total.load(std::memory_order_acquire); }
    void set_done(std::int64_t v) { done.store(v, std::memory_order_release); }
    void add_done(std::int64_t k) { done.fetch_add(k, std::memory_order_acq_rel); }
};

}  // namespace morva
