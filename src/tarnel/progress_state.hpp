// Progress state of tarnel: the core plus per-chunk status vectors under a mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "frame/progress_core.hpp"

namespace morva::tarnel {

// Chunk phases reported through the status vectors: not yet grown, grower finished,
// worker finished (after its leftover reassignment).
enum class ChunkPhase : std::uint8_t { Pending = 0, Grown = 1, Finished = 2 };

struct ProgressState : ProgressCore {
    std::mutex mutex;
    std::vector<std::int64_t> attempts;
    std::vector<std::int64_t> regions;
    std::vector<std::int64_t> remaining;
    std::vector<double> fail_rate;
    std::vector<double> fail_threshold;
    std::vector<std::uint8_t> phase;

    void reset(std::int64_t new_total) {
        reset_core(new_total);
        std::lock_guard<std::mutex> lock(mutex);
        attempts.clear();
        regions.clear();
        remaining.clear();
        fail_rate.clear();
        fail_threshold.clear();
        phase.clear();
    }

    // Gives all six vectors `chunks` entries together: zero counts and rates, the given
    // threshold, phase Pending.
    void size_chunks(std::size_t chunks, double initial_threshold = 0.0) {
        std::lock_guard<std::mutex> lock(mutex);
        attempts.assign(chunks, 0);
        regions.assign(chunks, 0);
        remaining.assign(chunks, 0);
        fail_rate.assign(chunks, 0.0);
        fail_threshold.assign(chunks, initial_threshold);
        phase.assign(chunks, 0);
    }

    // Writes one chunk's counters and rates, leaving its phase as it is; ignored for a
    // chunk outside the vectors (a reset from Python may have emptied them mid-call).
    void set_chunk_counters(std::size_t chunk, std::int64_t n_attempts, std::int64_t n_regions,
                            std::int64_t n_remaining, double rate, double threshold) {
        std::lock_guard<std::mutex> lock(mutex);
        if (chunk >= attempts.size()) return;
        attempts[chunk] = n_attempts;
        regions[chunk] = n_regions;
        remaining[chunk] = n_remaining;
        fail_rate[chunk] = rate;
        fail_threshold[chunk] = threshold;
    }

    // Writes one chunk's phase alone.
    void set_chunk_phase(std::size_t chunk, ChunkPhase ph) {
        std::lock_guard<std::mutex> lock(mutex);
        if (chunk >= phase.size()) return;
        phase[chunk] = static_cast<std::uint8_t>(ph);
    }
};

}  // namespace morva::tarnel
