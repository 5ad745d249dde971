// Progress state of quorrin: the core plus a stage text and three plane counters,
// written by the extraction (interpreter lock released) and read by Python pollers.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "frame/progress_core.hpp"

namespace morva::quorrin {

struct ProgressState : ProgressCore {
    std::mutex mutex;
    std::string stage = "Idle";
    std::int64_t planes_found = 0;
    std::int64_t active_points_remaining = 0;
    std::int64_t current_best_support = 0;

    void reset(std::int64_t new_total) {
        reset_core(new_total);
        std::lock_guard<std::mutex> lock(mutex);
        stage = "Idle";
        planes_found = 0;
        current_best_support = 0;
        active_points_remaining = new_total;
    }

    // Writes one report's stage text and counters together.
    void set_fields(const std::string& new_stage, std::int64_t planes, std::int64_t remaining,
                    std::int64_t best_support) {
        std::lock_guard<std::mutex> lock(mutex);
        stage = new_stage;
        planes_found = planes;
        active_points_remaining = remaining;
        current_best_support = best_support;
    }
};

}  // namespace morva::quorrin
