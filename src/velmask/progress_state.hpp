// Progress state of velmask: the shared core plus the current stage text. The merge
// core writes it with the interpreter lock released; Python threads poll it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "frame/progress_core.hpp"

namespace morva::velmask {

struct VelmaskProgressState : ProgressCore {
    std::mutex mutex;           // guards `stage` only
    std::string stage = "Idle";

    void reset(std::int64_t new_total) {
        reset_core(new_total);
        std::lock_guard<std::mutex> lock(mutex);
        stage = "Idle";
    }

    // Stores `new_done` first, so a poller that sees the new text also sees its value.
    void set_stage(const char* text, std::int64_t new_done) {
        set_done(new_done);
        std::lock_guard<std::mutex> lock(mutex);
        stage = text;
    }

    std::string stage_text() {
        std::lock_guard<std::mutex> lock(mutex);
        return stage;
    }
};

}  // namespace morva::velmask
