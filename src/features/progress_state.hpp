// Progress object of `features`: the shared core alone (no mutex, no fields of its own).
#pragma once

#include <cstdint>

#include "frame/progress_core.hpp"

namespace morva::features {

struct ProgressState : ProgressCore {
    void reset(std::int64_t new_total) { reset_core(new_total); }
};

}  // namespace morva::features
