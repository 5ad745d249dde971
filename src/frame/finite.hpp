// Non-finite coordinates break the KD-tree build (NaN splits), so the modules that
// build a tree over caller data refuse them up front.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "frame/point_cloud.hpp"

namespace morva {

inline constexpr const char* kNonFiniteCoordsMessage =
    "coords must not contain NaN or infinite values";

inline bool all_finite(const std::vector<Vec3f>& rows) {
    for (const Vec3f& p : rows) {
        if (!(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))) return false;
    }
    return true;
}

}  // namespace morva
